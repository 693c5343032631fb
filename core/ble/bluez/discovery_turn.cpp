#include "core/ble/bluez/discovery_turn.hpp"

#include <map>
#include <mutex>

namespace tavolet::ble::bluez {
namespace {

// One per adapter path, kept for the life of the process: a handful of entries.
std::shared_ptr<DiscoveryMutex> discovery_mutex(const std::string& adapter) {
  static std::mutex guard;
  static std::map<std::string, std::shared_ptr<DiscoveryMutex>> mutexes;
  std::lock_guard lock(guard);
  auto& mutex = mutexes[adapter];
  if (!mutex) mutex = std::make_shared<DiscoveryMutex>();
  return mutex;
}

}  // namespace

boost::asio::awaitable<DiscoveryTurn> take_discovery_turn(std::string adapter) {
  auto mutex = discovery_mutex(adapter);
  auto guard = co_await mutex->lock();
  co_return DiscoveryTurn(std::move(mutex), std::move(guard));
}

}  // namespace tavolet::ble::bluez
