#pragma once
// Timings and backend of the phone link. The programs use the defaults (a 10 s
// scan, a 30 s reply limit, the platform's Bluetooth backend); in-process tests
// shorten the times or substitute the backend.
#include <chrono>

#include "core/ble/central.hpp"

namespace tavolet::ble {

struct LinkSettings {
  std::chrono::milliseconds scan_duration{std::chrono::seconds(10)};
  std::chrono::milliseconds notify_timeout{std::chrono::seconds(30)};
  ManagerFactory open_manager;  // empty: open_platform_manager
};

}  // namespace tavolet::ble
