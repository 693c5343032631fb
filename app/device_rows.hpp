#pragma once
// The paired-devices window's rows for the store's records, one per record in order.
// name: the certificate subject's common name, else the device_id.
// detail: the device_id, then " · paired 12 May 2024" (local date) when paired_at is
// positive, then " · certificate expired" when the certificate's notAfter has passed.
// paired_at below 100,000,000,000 is seconds since the Unix epoch, above milliseconds.
// The name and the device_id are shown as outside text (outside_text::shown), so a
// phone's choice of them cannot hide or reorder what the row says.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/window/device_entry.hpp"
#include "core/store/device_key.hpp"
#include "core/store/paired_device.hpp"
#include "core/store/pairing_date.hpp"

namespace tavolet {

struct DeviceRow {
  DeviceEntry entry;  // entry.id is unique among the rows: "device-<index>"
  DeviceKey key;      // the record the row stands for
};

std::vector<DeviceRow> device_rows(const std::vector<PairedDevice>& devices,
                                   std::chrono::system_clock::time_point now);

// The rows for the list as it is now (`fresh`, from device_rows) when `shown` are on
// screen: a shown row whose record is still listed keeps its id, matched in order (the
// kept rows stay in the order they had; a record listed twice keeps two rows); the other
// rows get "device-<n>" with n counting on from `next_id`, so an id is never reused.
std::vector<DeviceRow> follow_rows(const std::vector<DeviceRow>& shown, std::vector<DeviceRow> fresh,
                                   std::size_t& next_id);

}  // namespace tavolet
