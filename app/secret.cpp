#include "app/secret.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "core/util/log.hpp"

namespace tavolet {
namespace {

std::string describe(const std::filesystem::path& path, const char* action, int error) {
  return std::string("cannot ") + action + " " + path.string() + ": " + std::strerror(error);
}

// The secret when the file can be read and holds exactly 32 bytes.
std::optional<SadSecret> read_secret(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // One byte more than a secret tells a longer file apart.
  std::array<uint8_t, sad_secret_size + 1> buffer{};
  std::size_t filled = 0;
  bool failed = false;
  while (filled < buffer.size()) {
    ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (failed || filled != sad_secret_size) return std::nullopt;
  SadSecret secret;
  std::memcpy(secret.data(), buffer.data(), sad_secret_size);
  return secret;
}

Result<void> write_secret(const std::filesystem::path& path, const SadSecret& secret) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(describe(path, "write", errno));
  std::size_t written = 0;
  while (written < secret.size()) {
    ssize_t n = ::write(fd, secret.data() + written, secret.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int error = n < 0 ? errno : EIO;
      ::close(fd);
      return fail(describe(path, "write", error));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return fail(describe(path, "write", errno));
  return {};
}

}  // namespace

Result<void> os_random(std::span<uint8_t> out) {
  // getentropy hands out at most 256 bytes per call.
  for (std::size_t done = 0; done < out.size();) {
    std::size_t chunk = std::min<std::size_t>(256, out.size() - done);
    if (::getentropy(out.data() + done, chunk) != 0)
      return fail(std::string("the system's random source failed: ") + std::strerror(errno));
    done += chunk;
  }
  return {};
}

Result<SadSecret> load_or_generate_secret(const std::filesystem::path& data_dir, const RandomSource& random) {
  const auto path = data_dir / sad_secret_file;
  if (auto existing = read_secret(path)) return *existing;

  SadSecret secret{};
  if (auto filled = random(secret); !filled) return std::unexpected(filled.error());
  if (auto written = write_secret(path, secret); !written) return std::unexpected(written.error());
  log::get("desktop")->info("Generated new SAD HMAC secret");
  return secret;
}

}  // namespace tavolet
