#pragma once
// Turns on one adapter's discovery start within this process.
//
// bluetoothd 5.66 answers a StartDiscovery that comes while another client's start
// on the same adapter is still unanswered at once, and the earlier one only some
// twenty seconds later, past the call's time limit. Sessions of this process
// therefore take turns on an adapter from their SetDiscoveryFilter until their
// StartDiscovery is answered; the scans then run side by side. Waiters are served in
// arrival order, and a cancelled waiter leaves the queue.
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/util/async_mutex.hpp"

namespace tavolet::ble::bluez {

struct DiscoveryStart {};
using DiscoveryMutex = AsyncMutex<DiscoveryStart>;

// Holds the adapter's discovery start until ended or destroyed.
class DiscoveryTurn {
 public:
  DiscoveryTurn(std::shared_ptr<DiscoveryMutex> mutex, DiscoveryMutex::Guard guard)
      : mutex_(std::move(mutex)), guard_(std::move(guard)) {}
  DiscoveryTurn(DiscoveryTurn&&) = default;
  DiscoveryTurn& operator=(DiscoveryTurn&&) = delete;

  // Lets the next session start, before this one goes away.
  void end() { guard_.unlock(); }

 private:
  std::shared_ptr<DiscoveryMutex> mutex_;  // outlives the guard: declared first
  DiscoveryMutex::Guard guard_;
};

// Waits, cancellably, until no other session of this process is starting discovery
// on `adapter`; completes on the caller's executor.
boost::asio::awaitable<DiscoveryTurn> take_discovery_turn(std::string adapter);

}  // namespace tavolet::ble::bluez
