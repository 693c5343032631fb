/*
 * Chooses the Bluetooth backend at compile time: BlueZ on Linux, and elsewhere an error when a
 * manager is opened.
 */
#include "core/ble/central.hpp"

#if defined(__linux__)
#include "core/ble/bluez/bluez_central.hpp"
#endif

namespace tavolet::ble {

Task<std::shared_ptr<Manager>> open_platform_manager() {
#if defined(__linux__)
  co_return co_await bluez::open_manager();
#else
  // A CoreBluetooth backend (macOS) plugs in here.
  co_return fail("No Bluetooth LE backend for this platform");
#endif
}

boost::asio::awaitable<bool> platform_sessions_ended(std::chrono::milliseconds limit) {
#if defined(__linux__)
  co_return co_await bluez::sessions_ended(limit);
#else
  (void)limit;
  // Without a backend there is no platform session to wait for.
  co_return true;
#endif
}

}  // namespace tavolet::ble
