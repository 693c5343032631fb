#pragma once
// Exclusive use of one BlueZ device's radio link within this process.
//
// BlueZ keeps one link per device for every client: a Disconnect from one request
// would cut another's exchange, a second Connect while one is pending is refused,
// and a notification reaches every subscriber. Requests therefore take turns on a
// device, from connect until the link is released; scans still run in parallel.
#include <memory>
#include <string>

#include "core/ble/bluez/strand.hpp"

namespace tavolet::ble::bluez {

class DeviceLease {
 public:
  explicit DeviceLease(std::string key) : key_(std::move(key)) {}
  ~DeviceLease();
  DeviceLease(const DeviceLease&) = delete;
  DeviceLease& operator=(const DeviceLease&) = delete;

 private:
  std::string key_;
};

// Waits (cancellably, on the caller's strand) until the device is free.
asio::awaitable<std::shared_ptr<DeviceLease>> acquire_device(Strand strand, std::string key);

}  // namespace tavolet::ble::bluez
