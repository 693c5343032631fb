#include "core/store/unpair.hpp"

#include <filesystem>
#include <utility>

#include "core/store/device_removal.hpp"

namespace tavolet {

boost::asio::awaitable<Result<void>> unpair(std::shared_ptr<AsyncMutex<DeviceStore>> store, DeviceKey key) {
  std::filesystem::path path;
  {
    auto guard = co_await store->lock();
    path = guard->path();
  }
  if (auto removed = remove_from_device_file(path, key); !removed) co_return removed;
  auto guard = co_await store->lock();
  guard->forget(key);
  co_return Result<void>{};
}

}  // namespace tavolet
