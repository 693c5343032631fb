#pragma once
// Exclusive use of one BlueZ device's radio link within this process.
//
// BlueZ keeps one link per device for every client: a Disconnect from one request
// would cut another's exchange, a second Connect while one is pending is refused,
// and a notification reaches every subscriber. Requests therefore take turns on a
// device, from connect until the link is released; scans still run in parallel.
// Each device has a KeyedTurn.
//
// A turn may end with a Disconnect whose link is still going down (BlueZ answers
// Disconnect, then signals Connected=false): the turn says so to the next holder,
// which must see the device disconnected before it connects, or its fresh link
// would be the old one, about to drop.
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/ble/bluez/keyed_turn.hpp"

namespace tavolet::ble::bluez {

// What one holder of a device leaves to the next.
struct DeviceTurn {
  bool disconnect_sent = false;  // the link may still be up, on its way down
};

// Holds the device until destroyed.
using DeviceLease = KeyedTurn<DeviceTurn>;

// Waits, cancellably, until the device `key` is free; completes on the caller's executor.
inline boost::asio::awaitable<DeviceLease> acquire_device(std::string key) {
  return take_turn<DeviceTurn>(std::move(key));
}

}  // namespace tavolet::ble::bluez
