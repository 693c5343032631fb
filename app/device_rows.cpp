#include "app/device_rows.hpp"

#include <array>
#include <ctime>
#include <string>
#include <string_view>

#include "core/cert/certificate.hpp"
#include "core/util/outside_text.hpp"

namespace tavolet {
namespace {

constexpr int64_t first_millisecond_value = 100'000'000'000;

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

std::optional<std::chrono::sys_seconds> pairing_time(int64_t paired_at) {
  if (paired_at <= 0) return std::nullopt;
  if (paired_at < first_millisecond_value) return std::chrono::sys_seconds(std::chrono::seconds(paired_at));
  return std::chrono::floor<std::chrono::seconds>(std::chrono::sys_time<std::chrono::milliseconds>(
      std::chrono::milliseconds(paired_at)));
}

std::string local_date(std::chrono::sys_seconds time) {
  static constexpr std::array<std::string_view, 12> months = {
      "January", "February", "March",     "April",   "May",      "June",
      "July",    "August",   "September", "October", "November", "December"};
  std::time_t t = time.time_since_epoch().count();
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return "(date out of range)";
  return std::to_string(tm.tm_mday) + " " + std::string(months[static_cast<std::size_t>(tm.tm_mon)]) + " " +
         std::to_string(tm.tm_year + 1900LL);
}

}  // namespace tavolet
