#include "core/store/device_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.hpp"

namespace tavolet {
namespace {

// The whole content of a regular file, or nothing when it cannot be opened or read.
std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
  // Non-blocking open so that a FIFO at the path cannot stall start-up.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> result;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string text;
    text.reserve(static_cast<size_t>(st.st_size));
    char buffer[16384];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0) {
        result = std::move(text);
        break;
      }
      text.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return result;
}

std::vector<PairedDevice> load_devices(const std::filesystem::path& path) {
  auto text = read_regular_file(path);
  if (!text || !json::valid_utf8(*text)) return {};
  if (std::string_view(*text).starts_with("\xEF\xBB\xBF")) return {};
  auto devices = json::from_slice<std::vector<PairedDevice>>(*text);
  if (!devices) return {};
  return std::move(*devices);
}

}  // namespace

DeviceStore::DeviceStore(std::filesystem::path path) : path_(std::move(path)), devices_(load_devices(path_)) {}

}  // namespace tavolet
