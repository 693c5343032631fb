#pragma once
// Turns on one adapter's discovery start within this process.
//
// bluetoothd 5.66 answers a StartDiscovery that comes while another client's start
// on the same adapter is still unanswered at once, and the earlier one only some
// twenty seconds later, past the call's time limit. Sessions of this process
// therefore take turns on an adapter from their SetDiscoveryFilter until their
// StartDiscovery is answered; the scans then run side by side.
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/ble/bluez/keyed_turn.hpp"

namespace tavolet::ble::bluez {

struct DiscoveryStart {
  bool needed(TurnClock::time_point) const { return false; }  // nothing passes from one start to the next
};
// Holds the adapter's discovery start until ended or destroyed.
using DiscoveryTurn = KeyedTurn<DiscoveryStart>;

// Waits, cancellably, until no other session of this process is starting discovery
// on `adapter`; completes on the caller's executor.
inline boost::asio::awaitable<DiscoveryTurn> take_discovery_turn(std::string adapter) {
  return take_turn<DiscoveryStart>(std::move(adapter));
}

}  // namespace tavolet::ble::bluez
