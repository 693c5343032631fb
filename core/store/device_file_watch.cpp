/*
 * Opens the watch on the devices file and turns a failure into a logged warning and an empty
 * result, so the caller can carry on without following changes.
 */
#include "core/store/device_file_watch.hpp"

#include "core/util/log.hpp"

namespace tavolet {

std::optional<DeviceFileWatch> watch_device_file(const boost::asio::any_io_executor& executor,
                                                 const std::filesystem::path& path) {
  auto watch = DeviceFileWatch::open(executor, path);
  if (watch) return std::move(*watch);
  log::get("store")->warn("Cannot follow {}: {}; changes take effect at the next start", path.filename().string(),
                          watch.error().message);
  return std::nullopt;
}

}  // namespace tavolet
