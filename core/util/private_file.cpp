/*
 * Opens, checks and writes files meant for one user. open() returns a descriptor together with its
 * fstat() status, so not_private() judges the file that was opened, not whatever the path names
 * later. write() fills a temporary file, flushes and closes it, and only then gives it the final
 * name, so a reader of that name does not meet half-written bytes.
 */
#include "core/util/private_file.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tavolet::private_file {
namespace {

std::string system_reason(int code) { return std::strerror(code); }

// The mask drops the file type: 0100644 becomes "0644".
std::string octal_mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string other_owner(uid_t owner) {
  return "it belongs to user " + std::to_string(owner) + ", not to you (user " + std::to_string(::geteuid()) + ")";
}

}  // namespace

Opened::~Opened() {
  // A moved-from object holds -1, so the descriptor is closed once.
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::optional<Opened>, Problem> open(const std::filesystem::path& path) {
  // Non-blocking, so that a FIFO at the path cannot stall the caller.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    const int code = errno;
    // Absence is an ordinary answer here, not a Problem.
    if (code == ENOENT || code == ENOTDIR) return std::nullopt;
    // O_NOFOLLOW makes a symbolic link as the last part of the path fail with ELOOP.
    if (code == ELOOP)
      return std::unexpected(Problem{true, "it is a symbolic link: a secret is only read from a file of its own; "
                                           "put the file itself in its place"});
    return std::unexpected(Problem{false, system_reason(code)});
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    // Saved first, because close() may change errno.
    const int code = errno;
    ::close(fd);
    return std::unexpected(Problem{false, system_reason(code)});
  }
  // From here `file` owns the descriptor, and the returns below close it.
  Opened file(fd, status);
  if (S_ISDIR(status.st_mode)) return std::unexpected(Problem{false, system_reason(EISDIR)});
  if (!S_ISREG(status.st_mode)) return std::unexpected(Problem{false, "not a regular file"});
  return file;
}

std::optional<std::string> not_private(const Opened& file, const std::filesystem::path& path) {
  const struct stat& status = file.status();
  if (status.st_uid != ::geteuid()) return other_owner(status.st_uid) + ": remove it";
  const mode_t others = status.st_mode & 077;
  if (others == 0) return std::nullopt;
  // The first match names the fault: 0644 and 0666 are "readable", 0620 is "writable", and 0610,
  // with only an execute bit, is "open".
  const char* how = others & 044 ? "readable" : others & 022 ? "writable" : "open";
  return std::string("it is ") + how + " by other users (permissions " + octal_mode(status.st_mode) +
         "): run chmod 600 " + shell_word(path);
}

Result<void> write(const std::filesystem::path& path, std::string_view bytes, Existing existing) {
  const std::filesystem::path directory = path.parent_path().empty() ? "." : path.parent_path();
  // It lies in the same directory because link() and rename() cannot cross file systems.
  // mkostemp() writes the chosen name over the X's in this string.
  std::string temporary = (directory / (path.filename().string() + ".XXXXXX")).string();
  // mkostemp: a new file (O_EXCL), mode 0600.
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return fail("cannot create a temporary file in " + directory.string() + ": " + system_reason(errno));
  // Runs on every return below. After link() it removes the spare name and leaves the file under
  // `path`; after rename() the temporary name is already gone and the call has nothing to remove.
  struct Unlink {
    const std::string& name;
    ~Unlink() { ::unlink(name.c_str()); }
  } unlink_temporary{temporary};

  // Holds the first error, which later steps do not overwrite.
  int code = 0;
  for (std::string_view rest = bytes; !rest.empty() && code == 0;) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as EIO, as retrying it could loop forever. A short write just
    // continues with the rest.
    if (n <= 0) code = n < 0 ? errno : EIO;
    else rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data is flushed before the file gets its name, so that a crash does not leave the name on
  // missing contents.
  if (code == 0 && ::fsync(fd) != 0) code = errno;
  if (::close(fd) != 0 && code == 0) code = errno;
  if (code != 0) return fail("cannot write " + temporary + ": " + system_reason(code));

  if (existing == Existing::keep) {
    // link() never replaces an existing name. EEXIST counts as success, so success does not mean
    // that `bytes` are what `path` now holds.
    if (::link(temporary.c_str(), path.c_str()) != 0 && errno != EEXIST)
      return fail("cannot put it in place: " + system_reason(errno));
  } else if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return fail("cannot put it in place: " + system_reason(errno));
  }
  // The new name reaches the disk with the directory.
  if (int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

std::optional<std::string> directory_not_private(const std::filesystem::path& path, const struct stat& status) {
  if (status.st_uid != ::geteuid())
    return "The data directory " + path.string() + " cannot hold your pairings and secrets: " +
           other_owner(status.st_uid) + ". Remove it, or have it removed; the next start makes it anew";
  // Only write bits matter for the directory: 0755 passes, 0775 does not.
  if ((status.st_mode & 022) == 0) return std::nullopt;
  return "The data directory " + path.string() + " is writable by other users (permissions " +
         octal_mode(status.st_mode) + "): run chmod go-w " + shell_word(path);
}

std::string shell_word(const std::filesystem::path& path) {
  const std::string text = path.string();
  const bool plain = !text.empty() && text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                             "0123456789/._-+,:@%=") == std::string::npos;
  if (plain) return text;
  std::string quoted = "'";
  for (char c : text) {
    // A quote cannot stand inside single quotes, so the word is closed, an escaped quote added and
    // the word reopened: it's becomes 'it'\''s'.
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  return quoted + "'";
}

}  // namespace tavolet::private_file
