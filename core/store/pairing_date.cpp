/*
 * Turns a stored pairing number into a time point of whole seconds, and such a time point into
 * day, month and year in the local time zone.
 */
#include "core/store/pairing_date.hpp"

#include <array>
#include <ctime>
#include <string_view>

namespace tavolet {
namespace {

// Read as seconds this bound lies in the year 5138, read as milliseconds in March 1973, so
// present-day times in either unit land on their own side.
constexpr int64_t first_millisecond_value = 100'000'000'000;

}  // namespace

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
