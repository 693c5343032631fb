#include "core/store/unpair.hpp"

#include <filesystem>
#include <utility>

#include "core/store/device_file.hpp"
#include "core/store/device_removal.hpp"

namespace tavolet {

boost::asio::awaitable<Result<void>> unpair(std::shared_ptr<AsyncMutex<DeviceStore>> store, DeviceKey key) {
  std::filesystem::path path;
  {
    auto guard = co_await store->lock();
    path = guard->path();
  }
  // A named task: GCC 12 mishandles destructible temporaries inside co_await expressions.
  auto removing = remove_from_device_file(path, key);
  auto removed = co_await std::move(removing);
  if (!removed) co_return removed;
  // Read under the mutex: a file watch that read the file before the removal cannot
  // hand the store that older list after this.
  auto guard = co_await store->lock();
  if (auto loaded = load_device_file(guard->path())) guard->take(std::move(loaded));
  else guard->forget(key);
  co_return Result<void>{};
}

}  // namespace tavolet
