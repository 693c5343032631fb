#pragma once
// The BlueZ backend of the phone link (Linux): each manager is one session with
// bluetoothd over its own system-bus connection; see link.hpp.
#include "core/ble/central.hpp"

namespace tavolet::ble::bluez {

Task<std::shared_ptr<Manager>> open_manager();

}  // namespace tavolet::ble::bluez
