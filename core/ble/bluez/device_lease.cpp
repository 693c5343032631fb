#include "core/ble/bluez/device_lease.hpp"

#include <map>
#include <mutex>

namespace tavolet::ble::bluez {
namespace {

// The mutex of every device a request of this process has connected or waited for.
// Kept for the life of the process, with what its last turn left: only phones
// offering the signing service are ever connected, a handful of entries.
std::shared_ptr<DeviceMutex> device_mutex(const std::string& key) {
  static std::mutex guard;
  static std::map<std::string, std::shared_ptr<DeviceMutex>> mutexes;
  std::lock_guard lock(guard);
  auto& mutex = mutexes[key];
  if (!mutex) mutex = std::make_shared<DeviceMutex>();
  return mutex;
}

}  // namespace

boost::asio::awaitable<DeviceLease> acquire_device(std::string key) {
  auto mutex = device_mutex(key);
  auto guard = co_await mutex->lock();
  co_return DeviceLease(std::move(mutex), std::move(guard));
}

}  // namespace tavolet::ble::bluez
