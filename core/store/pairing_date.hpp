#pragma once
// A paired phone's paired_at as a time and as the date people read: values below
// 100,000,000,000 are seconds since the Unix epoch, above it milliseconds.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tavolet {

// paired_at as a point in time; nothing when it is not positive.
std::optional<std::chrono::sys_seconds> pairing_time(int64_t paired_at);

// The local calendar date, e.g. "12 May 2024" (English month names whatever the locale).
std::string local_date(std::chrono::sys_seconds time);

}  // namespace tavolet
