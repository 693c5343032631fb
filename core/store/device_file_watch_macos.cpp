// The file watch on macOS: not built yet (an FSEvents or kqueue watch belongs here).
#if defined(__APPLE__)
#include "core/store/device_file_watch.hpp"

#include <utility>

namespace tavolet {

struct DeviceFileWatch::Impl {};

DeviceFileWatch::DeviceFileWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DeviceFileWatch::DeviceFileWatch(DeviceFileWatch&&) noexcept = default;
DeviceFileWatch& DeviceFileWatch::operator=(DeviceFileWatch&&) noexcept = default;
DeviceFileWatch::~DeviceFileWatch() = default;

Result<DeviceFileWatch> DeviceFileWatch::open(const boost::asio::any_io_executor&, std::filesystem::path) {
  return fail("following a file is not available on this system");
}

boost::asio::awaitable<void> follow_device_file(DeviceFileWatch, std::shared_ptr<AsyncMutex<DeviceStore>>) {
  co_return;
}

}  // namespace tavolet
#endif
