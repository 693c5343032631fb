#include "core/store/device_file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/store/device_file.hpp"
#include "core/util/log.hpp"

namespace tavolet {
namespace {

// How often a lock held by another process is tried again.
constexpr std::chrono::milliseconds retry_every{5};

}  // namespace

DeviceFileLock::DeviceFileLock(std::unique_lock<std::mutex> in_process, int directory)
    : in_process_(std::move(in_process)), directory_(directory) {}

DeviceFileLock::DeviceFileLock(DeviceFileLock&& other) noexcept
    : in_process_(std::move(other.in_process_)), directory_(std::exchange(other.directory_, -1)) {}

DeviceFileLock::~DeviceFileLock() {
  if (directory_ >= 0) ::close(directory_);  // closing the last descriptor releases the flock
}

Result<DeviceFileLock> lock_device_file(const std::filesystem::path& path, std::chrono::milliseconds limit) {
  std::unique_lock in_process(device_file_changes());
  const std::filesystem::path directory = path.parent_path().empty() ? "." : path.parent_path();
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    log::get("store")->debug("{} changed without the lock of other processes: cannot open {}: {}",
                             path.filename().string(), directory.string(), std::strerror(code));
    return DeviceFileLock(std::move(in_process), -1);
  }
  DeviceFileLock lock(std::move(in_process), fd);
  const auto until = std::chrono::steady_clock::now() + limit;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      const int code = errno;
      log::get("store")->debug("{} changed without the lock of other processes: flock: {}",
                               path.filename().string(), std::strerror(code));
      return lock;
    }
    if (std::chrono::steady_clock::now() >= until)
      return fail(fmt::format("another program has been changing it for {} s",
                              std::chrono::duration<double>(limit).count()));
    std::this_thread::sleep_for(retry_every);
  }
  return lock;
}

}  // namespace tavolet
