/*
 * A plain value type and the table that ties its members to JSON keys. A member added to the
 * struct but not to the tuple would count in equality yet have no key in the table.
 */
#pragma once
// One paired phone as listed in devices.json.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.hpp"

namespace tavolet {

struct PairedDevice {
  std::string device_id;
  std::string pc_name;
  std::string windows_public_key_jwk;
  std::vector<uint8_t> qes_cert_der;
  // Seconds or milliseconds since the Unix epoch; pairing_time tells them apart by size.
  int64_t paired_at = 0;
  std::optional<int64_t> last_unlock_at;

  bool operator==(const PairedDevice&) const = default;
};

}  // namespace tavolet

namespace tavolet::json {
template <>
struct RecordInfo<PairedDevice> {
  static constexpr std::string_view name = "PairedDevice";
  static constexpr auto fields = std::make_tuple(
      field("device_id", &PairedDevice::device_id), field("pc_name", &PairedDevice::pc_name),
      field("windows_public_key_jwk", &PairedDevice::windows_public_key_jwk),
      field("qes_cert_der", &PairedDevice::qes_cert_der), field("paired_at", &PairedDevice::paired_at),
      field("last_unlock_at", &PairedDevice::last_unlock_at));
};
}  // namespace tavolet::json
