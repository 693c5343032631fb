#pragma once
// Every change of a devices file (a removal, an addition) holds this from the moment
// it reads the file until it has replaced it, so that no change works from a text
// another one is about to replace. All changes, of this process and of others
// (tavolet-pair beside a running window, two tavolet-pair), take turns on an advisory
// lock (flock) of a lock file of its own beside the devices file, never on the
// directory: ".devices.json.lock", created with mode 0600 and opened without following
// a symbolic link, used only when it is a regular file of this user (other users have
// no way to it: the data directory is the user's alone).
//
// Waiting holds no thread: the lock is tried without blocking and tried again after a
// short timer on the caller's executor, so neither a runtime worker nor the UI thread
// waits on it. The critical sections are short; a process that holds the lock for
// longer than the limit makes the change fail rather than wait for good. A waiting
// change honours cancellation (the timer's).
#include <chrono>
#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "core/util/error.hpp"

namespace tavolet {

inline constexpr std::chrono::milliseconds device_file_lock_limit{std::chrono::seconds(5)};

class DeviceFileLock {
 public:
  DeviceFileLock(DeviceFileLock&& other) noexcept;
  DeviceFileLock& operator=(DeviceFileLock&&) = delete;
  ~DeviceFileLock();

 private:
  friend boost::asio::awaitable<Result<DeviceFileLock>> lock_device_file(std::filesystem::path,
                                                                         std::chrono::milliseconds);
  explicit DeviceFileLock(int fd) : fd_(fd) {}
  int fd_ = -1;  // the lock file; closing it lets go of the lock
};

// The lock file of the devices file at `path`: ".<name>.lock" in the same directory.
std::filesystem::path device_file_lock_path(const std::filesystem::path& path);

// Takes the lock of the devices file at `path` (as the program names it: a symbolic
// link's own directory, not its target's). Fails with "another program has been
// changing it for <limit> s" when another holder keeps it that long, or "cannot use
// the lock file <path>: <reason>" (it cannot be opened or created, or it is a link, not
// a regular file, or another user's).
boost::asio::awaitable<Result<DeviceFileLock>> lock_device_file(
    std::filesystem::path path, std::chrono::milliseconds limit = device_file_lock_limit);

}  // namespace tavolet
