#include "core/sad/secret_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <openssl/crypto.h>

namespace tavolet {
namespace {

Error describe(const std::filesystem::path& path, int error) {
  return Error{"cannot write " + path.string() + ": " + std::strerror(error)};
}

}  // namespace

std::optional<SadSecret> read_sad_secret(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  // One byte of room past the secret is enough to tell a longer file apart.
  uint8_t buffer[sad_secret_size + 1];
  std::size_t length = 0;
  bool ok = true;
  while (length < sizeof buffer) {
    ssize_t n = ::read(fd, buffer + length, sizeof buffer - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    length += static_cast<std::size_t>(n);
  }
  ::close(fd);
  std::optional<SadSecret> secret;
  if (ok && length == sad_secret_size) {
    secret.emplace();
    std::copy_n(buffer, sad_secret_size, secret->begin());
  }
  OPENSSL_cleanse(buffer, sizeof buffer);
  return secret;
}

Result<void> write_sad_secret(const std::filesystem::path& path, const SadSecret& secret) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return std::unexpected(describe(path, errno));
  // An existing file keeps its mode through O_TRUNC: narrow it before the secret goes in.
  if (::fchmod(fd, 0600) != 0) {
    int error = errno;
    ::close(fd);
    return std::unexpected(describe(path, error));
  }
  std::size_t written = 0;
  while (written < secret.size()) {
    ssize_t n = ::write(fd, secret.data() + written, secret.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int error = n < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(describe(path, error));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(describe(path, errno));
  return {};
}

}  // namespace tavolet
