#include "core/store/file_replace.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/util/log.hpp"

namespace tavolet {
namespace {

// "<what> <subject>: <system's reason>", errno read before anything else can change it.
std::unexpected<Error> failed(std::string_view what, const std::filesystem::path& subject) {
  const int code = errno;
  return fail(std::string(what) + " " + subject.string() + ": " + std::strerror(code));
}

Result<void> write_all(int fd, std::string_view text, const std::filesystem::path& name) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed("cannot write", name);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The temporary file, removed again unless it was renamed into place.
struct Temporary {
  std::filesystem::path name;
  int fd = -1;
  bool renamed = false;
  ~Temporary() {
    if (fd >= 0) ::close(fd);
    if (!renamed && !name.empty()) ::unlink(name.c_str());
  }
};

}  // namespace

Result<void> replace_file(const std::filesystem::path& path, std::string_view text, mode_t mode) {
  const std::filesystem::path directory = path.parent_path().empty() ? "." : path.parent_path();
  Temporary temporary;
  std::string hidden = path.filename().string();
  hidden.insert(hidden.begin(), '.');
  std::string pattern = (directory / (hidden + ".XXXXXX")).string();
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return failed("cannot create a temporary file in", directory);
  temporary.name = pattern;
  temporary.fd = fd;

  if (auto written = write_all(fd, text, temporary.name); !written) return written;
  if (::fchmod(fd, mode) != 0) return failed("cannot set the permissions of", temporary.name);
  if (::fsync(fd) != 0) return failed("cannot flush to disk", temporary.name);
  temporary.fd = -1;
  if (::close(fd) != 0) return failed("cannot write", temporary.name);
  if (::rename(temporary.name.c_str(), path.c_str()) != 0) return failed("cannot replace", path);
  temporary.renamed = true;

  // The rename itself reaches the disk with the directory. The new file is in place
  // already, so a failure here is only reported.
  int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || ::fsync(dir) != 0) {
    const int code = errno;
    log::get("store")->warn("cannot flush the directory {} to disk: {}", directory.string(), std::strerror(code));
  }
  if (dir >= 0) ::close(dir);
  return {};
}

}  // namespace tavolet
