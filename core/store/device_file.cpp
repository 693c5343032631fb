/*
 * Reads the devices file whole and turns its bytes into records, giving a reason for each failure.
 * load_device_file chains the two steps: read_device_file yields text and mode, or nothing for a
 * missing file, and parse_device_file checks the encoding before the JSON reader runs. No state is
 * kept between calls.
 */
#include "core/store/device_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/json/json.hpp"
#include "core/util/utf8.hpp"

namespace tavolet {
namespace {

Error system_error(int code) { return Error{std::strerror(code)}; }

// "line L column C" of the byte at `offset`, both counted from 1.
std::string position_of(std::string_view text, std::size_t offset) {
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return "line " + std::to_string(line) + " column " + std::to_string(offset - line_start + 1);
}

}  // namespace

Result<std::optional<DeviceFileText>> read_device_file(const std::filesystem::path& path) {
  // Non-blocking open so that a FIFO at the path cannot stall the caller.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return std::unexpected(system_error(errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st {};
  // Asks the open descriptor rather than the path, so type and mode belong to the very file read
  // below.
  if (::fstat(fd, &st) != 0) return std::unexpected(system_error(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(system_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");

  DeviceFileText file;
  file.mode = st.st_mode & 07777;
  // The size is only a hint for the allocation; the loop reads on until end of file, whatever
  // fstat reported.
  file.text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(system_error(errno));
    if (n == 0) return file;
    file.text.append(buffer, static_cast<std::size_t>(n));
  }
}

Result<std::vector<PairedDevice>> parse_device_file(std::string_view text) {
  if (std::size_t valid = utf8::valid_prefix(text); valid != text.size())
    return fail("invalid UTF-8 at " + position_of(text, valid));
  // The mark is itself valid UTF-8, so the check above lets it through.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("begins with a byte-order mark");
  auto devices = json::from_slice<std::vector<PairedDevice>>(text);
  if (!devices) return fail(devices.error().message);
  return std::move(*devices);
}

Result<std::vector<PairedDevice>> load_device_file(const std::filesystem::path& path) {
  auto file = read_device_file(path);
  if (!file) return std::unexpected(std::move(file.error()));
  if (!*file) return std::vector<PairedDevice>{};
  return parse_device_file((*file)->text);
}

}  // namespace tavolet
