#include "service/secret.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace tavolet::service {

void fatal(std::string_view message) {
  std::string line(message);
  line += '\n';
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(fatal_exit_status);
}

std::optional<Secret> read_secret(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  // One byte of room past the secret is enough to tell a longer file apart.
  uint8_t buffer[sizeof(Secret) + 1];
  size_t length = 0;
  bool ok = true;
  while (length < sizeof buffer) {
    ssize_t n = ::read(fd, buffer + length, sizeof buffer - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    length += static_cast<size_t>(n);
  }
  ::close(fd);
  std::optional<Secret> secret;
  if (ok && length == sizeof(Secret)) {
    secret.emplace();
    std::copy_n(buffer, sizeof(Secret), secret->begin());
  }
  OPENSSL_cleanse(buffer, sizeof buffer);
  return secret;
}

Secret generate_secret(const std::filesystem::path& path) {
  Secret secret{};
  if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1)
    fatal("Failed to generate the SAD secret: the system random source failed");

  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd >= 0) {
    size_t written = 0;
    while (written < secret.size()) {
      ssize_t n = ::write(fd, secret.data() + written, secret.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  return secret;
}

}  // namespace tavolet::service
