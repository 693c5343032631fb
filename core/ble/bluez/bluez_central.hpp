#pragma once
// The BlueZ backend of the phone link (Linux): each manager is one session with
// bluetoothd over its own system-bus connection; see link.hpp.
#include <chrono>

#include "core/ble/central.hpp"

namespace tavolet::ble::bluez {

Task<std::shared_ptr<Manager>> open_manager();

// See platform_sessions_ended (central.hpp).
boost::asio::awaitable<bool> sessions_ended(std::chrono::milliseconds limit);

}  // namespace tavolet::ble::bluez
