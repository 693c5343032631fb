#include "core/store/device_file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/util/log.hpp"

namespace tavolet {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The pause between two tries grows from the first to the last: a short wait is seen
// at once, a long one costs a few wake-ups a second.
constexpr std::chrono::milliseconds first_pause{1};
constexpr std::chrono::milliseconds longest_pause{50};

// The lock file, opened (created when missing) for locking; the reason when it must not be used.
Result<int> open_lock_file(const std::filesystem::path& lock_path) {
  const auto cannot_use = [&](const std::string& why) {
    return fail("cannot use the lock file " + lock_path.string() + ": " + why);
  };
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int code = errno;
    return cannot_use(code == ELOOP ? "it is a symbolic link" : std::strerror(code));
  }
  struct stat status {};
  std::string problem;
  if (::fstat(fd, &status) != 0) problem = std::strerror(errno);
  else if (!S_ISREG(status.st_mode)) problem = "it is not a regular file";
  else if (status.st_uid != ::geteuid()) problem = "it belongs to user " + std::to_string(status.st_uid);
  // Whoever can open it can hold the lock: nobody else may.
  else if ((status.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) problem = std::strerror(errno);
  if (!problem.empty()) {
    ::close(fd);
    return cannot_use(problem);
  }
  return fd;
}

}  // namespace

DeviceFileLock::DeviceFileLock(DeviceFileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DeviceFileLock::~DeviceFileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the flock
}

std::filesystem::path device_file_lock_path(const std::filesystem::path& path) {
  return path.parent_path() / ("." + path.filename().string() + ".lock");
}

asio::awaitable<Result<DeviceFileLock>> lock_device_file(std::filesystem::path path,
                                                         std::chrono::milliseconds limit) {
  auto fd = open_lock_file(device_file_lock_path(path));
  if (!fd) co_return std::unexpected(fd.error());
  DeviceFileLock lock(*fd);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto until = std::chrono::steady_clock::now() + limit;
  std::chrono::milliseconds pause = first_pause;
  // Each open file description holds its own flock, so this process's own changes
  // take turns here too.
  while (::flock(*fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      const int code = errno;
      log::get("store")->debug("{} changed without the lock of other processes: flock: {}",
                               path.filename().string(), std::strerror(code));
      co_return std::move(lock);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= until)
      co_return fail(fmt::format("another program has been changing it for {} s",
                                 std::chrono::duration<double>(limit).count()));
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(pause, until - now));
    co_await timer.async_wait(asio::use_awaitable);
    pause = std::min(pause * 2, longest_pause);
  }
  co_return std::move(lock);
}

}  // namespace tavolet
