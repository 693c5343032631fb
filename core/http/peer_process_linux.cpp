/*
 * Turns a socket inode into a process by walking /proc: numeric entries are filtered by owner uid,
 * the survivors' fd links are compared with the socket's link text, and the first match is
 * described from its comm and exe. Paths are resolved relative to one open /proc descriptor, which
 * belongs to the directory stream. Processes may exit during the scan, so a failed open or stat
 * just moves on to the next entry.
 */
#if defined(__linux__)
#include "core/http/peer_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <memory>

namespace tavolet::http {
namespace {

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, CloseDir>;

// Takes entirely numeric names: "1234" gives 1234, while "self" or "12a" gives nothing.
std::optional<pid_t> pid_of(const char* name) {
  pid_t pid = 0;
  auto end = name + std::strlen(name);
  auto [stop, ec] = std::from_chars(name, end, pid);
  if (ec != std::errc() || stop != end || pid <= 0) return std::nullopt;
  return pid;
}

bool holds(int proc, pid_t pid, const std::string& socket_link) {
  std::string fds = std::to_string(pid) + "/fd";
  int fd_dir = ::openat(proc, fds.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_dir < 0) return false;
  Dir dir(::fdopendir(fd_dir));
  // fdopendir takes ownership of the descriptor only on success; on failure it must be closed
  // here.
  if (!dir) {
    ::close(fd_dir);
    return false;
  }
  char target[64];
  while (const dirent* entry = ::readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;
    // readlinkat writes no terminating null, so lengths are compared before bytes. A link cut off
    // at 64 bytes cannot match the shorter socket text.
    ssize_t n = ::readlinkat(fd_dir, entry->d_name, target, sizeof target);
    if (n > 0 && static_cast<std::size_t>(n) == socket_link.size() &&
        std::memcmp(target, socket_link.data(), socket_link.size()) == 0)
      return true;
  }
  return false;
}

std::string read_small_file(int proc, const std::string& path) {
  int fd = ::openat(proc, path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buffer[256];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  std::string text(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string link_of(int proc, const std::string& path) {
  char target[4096];
  ssize_t n = ::readlinkat(proc, path.c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

std::optional<PeerProcess> process_of(const PeerOwner& owner) {
  int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return std::nullopt;
  Dir dir(::fdopendir(proc));
  if (!dir) {
    ::close(proc);
    return std::nullopt;
  }
  // Inode 4242 becomes "socket:[4242]", the text an fd link shows for a socket.
  const std::string socket_link = "socket:[" + std::to_string(owner.inode) + "]";
  while (const dirent* entry = ::readdir(dir.get())) {
    auto pid = pid_of(entry->d_name);
    if (!pid) continue;
    // Only the socket owner's processes can hold it (its own user's, for the bridge).
    struct stat st {};
    if (::fstatat(proc, entry->d_name, &st, 0) != 0 || st.st_uid != owner.uid) continue;
    if (!holds(proc, *pid, socket_link)) continue;
    const std::string base = std::to_string(*pid);
    return PeerProcess{*pid, read_small_file(proc, base + "/comm"), link_of(proc, base + "/exe")};
  }
  return std::nullopt;
}

}  // namespace tavolet::http
#endif
