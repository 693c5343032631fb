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
// would be the old one, about to drop. The note is kept until link_down_limit after
// the Disconnect was sent, however long nobody takes the device's turn.
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/ble/bluez/keyed_turn.hpp"

namespace tavolet::ble::bluez {

// How long a link that a Disconnect was sent for may take to go down (bluetoothd
// signals Connected=false just after its Disconnect reply). After that a device that
// still reads connected counts as someone else's link, and Connect uses it.
inline constexpr std::chrono::seconds link_down_limit{5};

// What one holder of a device leaves to the next.
struct DeviceTurn {
  // When a Disconnect was sent for a link that may still be up, on its way down.
  std::optional<TurnClock::time_point> disconnect_sent;
  bool needed(TurnClock::time_point now) const { return disconnect_sent && now < *disconnect_sent + link_down_limit; }
};

// Holds the device until destroyed.
using DeviceLease = KeyedTurn<DeviceTurn>;

// Waits, cancellably, until the device `key` is free; completes on the caller's executor.
inline boost::asio::awaitable<DeviceLease> acquire_device(std::string key) {
  return take_turn<DeviceTurn>(std::move(key));
}

}  // namespace tavolet::ble::bluez
