#pragma once
// Exclusive use of one BlueZ device's radio link within this process.
//
// BlueZ keeps one link per device for every client: a Disconnect from one request
// would cut another's exchange, a second Connect while one is pending is refused,
// and a notification reaches every subscriber. Requests therefore take turns on a
// device, from connect until the link is released; scans still run in parallel.
// Each device has an AsyncMutex: waiters are served in arrival order, and a
// cancelled waiter leaves the queue.
//
// A turn may end with a Disconnect whose link is still going down (BlueZ answers
// Disconnect, then signals Connected=false): the turn says so to the next holder,
// which must see the device disconnected before it connects, or its fresh link
// would be the old one, about to drop.
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/util/async_mutex.hpp"

namespace tavolet::ble::bluez {

// What one holder of a device leaves to the next.
struct DeviceTurn {
  bool disconnect_sent = false;  // the link may still be up, on its way down
};

using DeviceMutex = AsyncMutex<DeviceTurn>;

// Holds the device until destroyed.
class DeviceLease {
 public:
  DeviceLease(std::shared_ptr<DeviceMutex> mutex, DeviceMutex::Guard guard)
      : mutex_(std::move(mutex)), guard_(std::move(guard)) {}
  DeviceLease(DeviceLease&&) = default;
  DeviceLease& operator=(DeviceLease&&) = delete;

  DeviceTurn& turn() const { return *guard_; }

 private:
  std::shared_ptr<DeviceMutex> mutex_;  // outlives the guard: declared first
  DeviceMutex::Guard guard_;
};

// Waits, cancellably, until the device `key` is free; completes on the caller's executor.
boost::asio::awaitable<DeviceLease> acquire_device(std::string key);

}  // namespace tavolet::ble::bluez
