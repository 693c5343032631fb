#pragma once
// Exclusive use of one BlueZ device's radio link within this process.
//
// BlueZ keeps one link per device for every client: a Disconnect from one request
// would cut another's exchange, a second Connect while one is pending is refused,
// and a notification reaches every subscriber. Requests therefore take turns on a
// device, from connect until the link is released; scans still run in parallel.
// Each device has an AsyncMutex: waiters are served in arrival order, and a
// cancelled waiter leaves the queue.
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/util/async_mutex.hpp"

namespace tavolet::ble::bluez {

using DeviceMutex = AsyncMutex<std::monostate>;

// Holds the device until destroyed.
class DeviceLease {
 public:
  DeviceLease(std::shared_ptr<DeviceMutex> mutex, DeviceMutex::Guard guard)
      : mutex_(std::move(mutex)), guard_(std::move(guard)) {}
  DeviceLease(DeviceLease&&) = default;
  DeviceLease& operator=(DeviceLease&&) = delete;

 private:
  std::shared_ptr<DeviceMutex> mutex_;  // outlives the guard: declared first
  DeviceMutex::Guard guard_;
};

// Waits, cancellably, until the device `key` is free; completes on the caller's executor.
boost::asio::awaitable<DeviceLease> acquire_device(std::string key);

}  // namespace tavolet::ble::bluez
