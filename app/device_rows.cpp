/*
 * Builds one display row per stored record, then carries ids over from the rows already on screen.
 * device_rows numbers rows by position, so its ids are provisional once something is shown:
 * follow_rows overwrites each of them, with the id of the matching shown row or with a new number.
 * Neither keeps state; the caller holds the shown rows and the counter between calls.
 */
#include "app/device_rows.hpp"

#include <string>

#include "core/cert/certificate.hpp"
#include "core/util/outside_text.hpp"

namespace tavolet {
namespace {

DeviceRow row_for(const PairedDevice& device, std::size_t index, std::chrono::system_clock::time_point now) {
  auto certificate = cert::read_certificate(device.qes_cert_der);
  DeviceRow row;
  row.entry.id = "device-" + std::to_string(index);
  row.entry.name = outside_text::shown(certificate && certificate->common_name ? *certificate->common_name
                                                                               : device.device_id);
  row.entry.detail = outside_text::shown(device.device_id);
  if (auto paired = pairing_time(device.paired_at)) row.entry.detail += " · paired " + local_date(*paired);
  if (certificate && certificate->not_after < now) row.entry.detail += " · certificate expired";
  row.key = DeviceKey{device.device_id, device.qes_cert_der};
  return row;
}

}  // namespace

std::vector<DeviceRow> device_rows(const std::vector<PairedDevice>& devices,
                                   std::chrono::system_clock::time_point now) {
  std::vector<DeviceRow> rows;
  rows.reserve(devices.size());
  for (std::size_t i = 0; i < devices.size(); ++i) rows.push_back(row_for(devices[i], i, now));
  return rows;
}

std::vector<DeviceRow> follow_rows(const std::vector<DeviceRow>& shown, std::vector<DeviceRow> fresh,
                                   std::size_t& next_id) {
  std::vector<bool> kept(fresh.size(), false);
  // Matching only moves forward through `fresh`, which keeps the kept rows in order. With A, B
  // shown and B, A fresh, A matches index 1 and `from` becomes 2, so B finds nothing and gets a
  // new id.
  std::size_t from = 0;
  for (const auto& row : shown) {
    for (std::size_t i = from; i < fresh.size(); ++i) {
      if (fresh[i].key == row.key) {
        fresh[i].entry.id = row.entry.id;
        kept[i] = true;
        from = i + 1;
        break;
      }
    }
  }
  for (std::size_t i = 0; i < fresh.size(); ++i)
    if (!kept[i]) fresh[i].entry.id = "device-" + std::to_string(next_id++);
  return fresh;
}

}  // namespace tavolet
