// The file watch on Linux: inotify on the directory of devices.json.
#if !defined(__APPLE__)
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/store/device_file.hpp"
#include "core/store/device_file_watch.hpp"
#include "core/util/log.hpp"

namespace tavolet {

namespace asio = boost::asio;

struct DeviceFileWatch::Impl {
  asio::posix::stream_descriptor inotify;
  int directory_watch = -1;
  std::filesystem::path path;
  std::filesystem::path directory;
};

DeviceFileWatch::DeviceFileWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DeviceFileWatch::DeviceFileWatch(DeviceFileWatch&&) noexcept = default;
DeviceFileWatch& DeviceFileWatch::operator=(DeviceFileWatch&&) noexcept = default;
DeviceFileWatch::~DeviceFileWatch() = default;

namespace {

// What the directory reports about the file: not IN_MODIFY, which comes while a writer
// is still writing, nor IN_ATTRIB, which some writers cause before they are done.
constexpr uint32_t watched_events = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE |
                                    IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

std::unexpected<Error> system_failure(const std::string& what) {
  const int code = errno;
  return fail(what + ": " + std::strerror(code));
}

// What the events queued at one time call for.
struct Batch {
  bool changed = false;  // something happened to the file (or events were lost)
  bool reload = false;   // and it is complete now: read it
  std::optional<std::string> directory_gone;  // "removed", "moved" or "unmounted"
  std::optional<std::string> failure;         // reading the events failed
};

class EventReader {
 public:
  EventReader(const std::filesystem::path& path, int directory_watch)
      : path_(path), name_(path.filename().string()), directory_watch_(directory_watch) {}

  // Takes every event waiting now, without blocking.
  Batch drain(int fd) {
    Batch batch;
    alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return batch;
      if (n <= 0) {
        batch.failure = n < 0 ? std::strerror(errno) : "the event stream ended";
        return batch;
      }
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        take(*event, batch);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  void take(const inotify_event& event, Batch& batch) const {
    auto log = log::get("store");
    if (event.mask & IN_Q_OVERFLOW) {
      log->debug("{}: events were lost, reading it again", name_);
      batch.changed = batch.reload = true;
      return;
    }
    if (event.wd != directory_watch_) return;
    if (event.mask & (IN_DELETE_SELF | IN_IGNORED)) batch.directory_gone = "removed";
    if (event.mask & IN_MOVE_SELF) batch.directory_gone = "moved";
    if (event.mask & IN_UNMOUNT) batch.directory_gone = "unmounted";
    if (event.len == 0 || name_ != event.name) return;

    batch.changed = true;
    const char* what = nullptr;
    if (event.mask & IN_CLOSE_WRITE) what = "written";
    else if (event.mask & IN_MOVED_TO) what = "replaced";
    else if (event.mask & IN_DELETE) what = "deleted";
    else if (event.mask & IN_MOVED_FROM) what = "moved away";
    else if (event.mask & IN_CREATE) what = created_by_a_writer(event) ? nullptr : "created";
    if (!what) {
      // Whatever came before is superseded by a file still being written.
      log->debug("{} created: read once its writer closes it", name_);
      batch.reload = false;
      return;
    }
    log->debug("{} {}", name_, what);
    batch.reload = true;
  }

  // A new regular file of one link is being written; its IN_CLOSE_WRITE follows. A
  // hard link, symbolic link, directory or FIFO is complete as it appears.
  bool created_by_a_writer(const inotify_event& event) const {
    if (event.mask & IN_ISDIR) return false;
    struct stat info {};
    if (::lstat(path_.c_str(), &info) != 0) return false;
    return S_ISREG(info.st_mode) && info.st_nlink == 1;
  }

  const std::filesystem::path& path_;
  std::string name_;
  int directory_watch_;
};

}  // namespace

Result<DeviceFileWatch> DeviceFileWatch::open(const asio::any_io_executor& executor, std::filesystem::path path) {
  std::filesystem::path directory = path.parent_path().empty() ? "." : path.parent_path();
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return system_failure("cannot watch " + directory.string());
  int watch = ::inotify_add_watch(fd, directory.c_str(), watched_events);
  if (watch < 0) {
    auto failed = system_failure("cannot watch " + directory.string());
    ::close(fd);
    return failed;
  }
  try {
    auto impl = std::unique_ptr<Impl>(new Impl{asio::posix::stream_descriptor(executor, fd), watch, std::move(path),
                                               std::move(directory)});
    return DeviceFileWatch(std::move(impl));
  } catch (const std::exception& e) {
    ::close(fd);
    return fail("cannot watch " + directory.string() + ": " + e.what());
  }
}

asio::awaitable<void> follow_device_file(DeviceFileWatch watch, std::shared_ptr<AsyncMutex<DeviceStore>> store) {
  auto& impl = *watch.impl_;
  auto log = log::get("store");
  const std::string name = impl.path.filename().string();
  EventReader reader(impl.path, impl.directory_watch);
  for (;;) {
    boost::system::error_code error;
    co_await impl.inotify.async_wait(asio::posix::descriptor_base::wait_read,
                                     asio::redirect_error(asio::use_awaitable, error));
    if (error == asio::error::operation_aborted) co_return;
    Batch batch;
    if (error) batch.failure = error.message();
    else batch = reader.drain(impl.inotify.native_handle());

    // A reading stands only when nothing happened to the file while the store was
    // awaited and the file read (a writer may have started meanwhile); otherwise the
    // newer events decide.
    while (batch.reload) {
      auto guard = co_await store->lock();
      auto loaded = load_device_file(guard->path());
      Batch later = reader.drain(impl.inotify.native_handle());
      if (!later.changed) {
        guard->take(std::move(loaded));
        if (!guard->load_problem()) log->info("Reloaded {}: {} paired phone(s)", name, guard->devices().size());
      }
      batch.reload = later.reload;
      if (later.directory_gone) batch.directory_gone = later.directory_gone;
      if (later.failure) batch.failure = later.failure;
    }
    if (batch.directory_gone) {
      {
        auto guard = co_await store->lock();
        guard->take(load_device_file(guard->path()));
      }
      log->warn("Stopped following {}: the data directory {} was {}; the next start follows it again", name,
                impl.directory.string(), *batch.directory_gone);
      co_return;
    }
    if (batch.failure) {
      log->warn("Stopped following {}: {}; changes take effect at the next start", name, *batch.failure);
      co_return;
    }
  }
}

}  // namespace tavolet
#endif
