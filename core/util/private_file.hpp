#pragma once
// The files and the directory that are the user's alone: the data directory and the
// secrets in it (.sad_secret, .desktop_key). A secret is opened without following a
// symbolic link and without waiting on a FIFO, and what it holds is used only when it
// belongs to the user and nobody else may read or write it (as ssh treats its keys).
// It is written whole to a new owner-only file, which then takes its name.
#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/util/error.hpp"

namespace tavolet::private_file {

// An open file, closed when it goes.
class Opened {
 public:
  Opened(int fd, const struct stat& status) : fd_(fd), status_(status) {}
  Opened(Opened&& other) noexcept : fd_(std::exchange(other.fd_, -1)), status_(other.status_) {}
  Opened& operator=(Opened&&) = delete;
  ~Opened();

  int fd() const { return fd_; }
  const struct stat& status() const { return status_; }

 private:
  int fd_;
  struct stat status_;
};

struct Problem {
  bool refused;        // a symbolic link: neither read through nor replaced behind the user's back
  std::string reason;  // "it is a symbolic link: …", else the system's reason or "not a regular file"
};

// The file at `path` opened for reading; nothing when there is none (nor its directory).
std::expected<std::optional<Opened>, Problem> open(const std::filesystem::path& path);

// Why what the open file holds must not be used, with what to do: "it belongs to user
// <uid>, not to you: remove it", "it is readable by other users (permissions 0644): run
// chmod 600 <path>" (or writable, or open to them). Nothing when it is the user's alone.
std::optional<std::string> not_private(const Opened& file, const std::filesystem::path& path);

enum class Existing { keep, replace };

// Writes `bytes` to a new file of mode 0600 beside `path`, flushed to disk, which then
// takes the name: linked to it (Existing::keep: whatever is there already stays) or
// renamed over it (Existing::replace: a symbolic link there is replaced, never followed).
// The directory is flushed after. A failure leaves no new file; its reason: "cannot
// create a temporary file in <directory>: …", "cannot write <temporary>: …" or
// "cannot put it in place: …".
Result<void> write(const std::filesystem::path& path, std::string_view bytes, Existing existing);

// Why the data directory must not be used, with what to do: another user owns it, or
// others may write it. Nothing when it is the user's alone to change.
std::optional<std::string> directory_not_private(const std::filesystem::path& path, const struct stat& status);

// `path` as one word for a shell command in a message (quoted when it needs to be).
std::string shell_word(const std::filesystem::path& path);

}  // namespace tavolet::private_file
