#pragma once
// Follows devices.json while a program runs. The file's directory is watched through
// the runtime (no thread of its own), and after each change of the file the store
// reads it anew under its mutex (DeviceStore::take): a file renamed into place (the
// one-step replacement of Remove and of a new pairing, `mv`), written and closed (an
// editor saving in place, `cp` over it), deleted or moved away (an empty list), or
// created as a link, directory or other entry. A new regular file is read once its
// writer closes it, never half-written (nor is a reading taken when the file changed
// again while it was read); the events that are waiting at once give one reading. A successful reading logs "Reloaded devices.json: <n> paired phone(s)"
// (info, component "store"), each change "devices.json <what>" (debug).
// When the directory itself is removed, moved or unmounted, the store reads the (now
// missing) file once more and the watch ends with a warning; the next start watches
// the directory again. Linux only (inotify): elsewhere open() fails, and changes to
// the file take effect at the next start.
//
//   auto watch = watch_device_file(executor, path);   // before the store first reads the file
//   auto store = std::make_shared<AsyncMutex<DeviceStore>>(path);
//   if (watch) runtime.spawn(follow_device_file(std::move(*watch), store));
#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/store/device_store.hpp"
#include "core/util/async_mutex.hpp"
#include "core/util/error.hpp"

namespace tavolet {

class DeviceFileWatch;

// Until the directory goes away, the watch fails, or the task is cancelled. The store
// is the one kept for the watch's path.
boost::asio::awaitable<void> follow_device_file(DeviceFileWatch watch, std::shared_ptr<AsyncMutex<DeviceStore>> store);

class DeviceFileWatch {
 public:
  // Watches the directory of `path` (which must exist) from now on: a change made after
  // open() returns is seen even before follow_device_file runs. Fails with
  // "cannot watch <directory>: <system's reason>".
  static Result<DeviceFileWatch> open(const boost::asio::any_io_executor& executor, std::filesystem::path path);

  DeviceFileWatch(DeviceFileWatch&&) noexcept;
  DeviceFileWatch& operator=(DeviceFileWatch&&) noexcept;
  ~DeviceFileWatch();

 private:
  friend boost::asio::awaitable<void> follow_device_file(DeviceFileWatch, std::shared_ptr<AsyncMutex<DeviceStore>>);
  struct Impl;
  explicit DeviceFileWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// DeviceFileWatch::open, or nothing after the warning "Cannot follow devices.json:
// <reason>; changes take effect at the next start" (component "store").
std::optional<DeviceFileWatch> watch_device_file(const boost::asio::any_io_executor& executor,
                                                 const std::filesystem::path& path);

}  // namespace tavolet
