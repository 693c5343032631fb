#pragma once
// Every change of a devices file (a removal, an addition) holds this from the moment
// it reads the file until it has replaced it, so that no change works from a text
// another one is about to replace: the changes of this process take turns on a mutex,
// those of other processes (tavolet-pair beside a running window, two tavolet-pair)
// on an advisory lock (flock) of the file's directory. The critical sections are
// short; a process that holds the lock for longer than the limit makes the change
// fail rather than wait for good.
#include <chrono>
#include <filesystem>
#include <mutex>

#include "core/util/error.hpp"

namespace tavolet {

inline constexpr std::chrono::milliseconds device_file_lock_limit{std::chrono::seconds(5)};

class DeviceFileLock {
 public:
  DeviceFileLock(DeviceFileLock&& other) noexcept;
  DeviceFileLock& operator=(DeviceFileLock&&) = delete;
  ~DeviceFileLock();

 private:
  friend Result<DeviceFileLock> lock_device_file(const std::filesystem::path&, std::chrono::milliseconds);
  DeviceFileLock(std::unique_lock<std::mutex> in_process, int directory);
  std::unique_lock<std::mutex> in_process_;
  int directory_ = -1;  // the locked directory; -1 when it cannot be opened for reading
};

// Takes the lock for the file at `path` (its directory's lock). Fails with "another
// program has been changing it for <limit>" when another process holds it that long.
// A directory this process may not open for reading is changed under the
// in-process lock alone.
Result<DeviceFileLock> lock_device_file(const std::filesystem::path& path,
                                        std::chrono::milliseconds limit = device_file_lock_limit);

}  // namespace tavolet
