#include "core/ble/bluez/device_lease.hpp"

#include <map>
#include <mutex>

namespace tavolet::ble::bluez {
namespace {

// The mutex of every device some request holds or waits for.
std::shared_ptr<DeviceMutex> device_mutex(const std::string& key) {
  static std::mutex guard;
  static std::map<std::string, std::weak_ptr<DeviceMutex>> mutexes;
  std::lock_guard lock(guard);
  std::erase_if(mutexes, [](const auto& entry) { return entry.second.expired(); });
  auto& entry = mutexes[key];
  auto mutex = entry.lock();
  if (!mutex) entry = mutex = std::make_shared<DeviceMutex>();
  return mutex;
}

}  // namespace

boost::asio::awaitable<DeviceLease> acquire_device(std::string key) {
  auto mutex = device_mutex(key);
  auto guard = co_await mutex->lock();
  co_return DeviceLease(std::move(mutex), std::move(guard));
}

}  // namespace tavolet::ble::bluez
