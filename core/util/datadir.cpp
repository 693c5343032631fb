/*
 * Finds the current user's home directory, from the environment or else the user database, and
 * lets platform_data_directory derive the data path from it.
 */
#include "core/util/datadir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace tavolet::datadir {
namespace {

std::optional<std::filesystem::path> user_database_home() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 1024);
  struct passwd entry {};
  struct passwd* found = nullptr;
  for (;;) {
    int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // The entry's strings did not fit, so the buffer doubles and the lookup repeats. Once it has
    // reached 1 MiB, ERANGE ends the loop with no entry found.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc == EINTR) continue;
    break;
  }
  if (!found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
  // Copied into a path because pw_dir points into the local buffer.
  return std::filesystem::path(found->pw_dir);
}

}  // namespace

std::optional<std::filesystem::path> home_directory() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  return user_database_home();
}

std::optional<std::filesystem::path> data_directory() {
  auto home = home_directory();
  if (!home) return std::nullopt;
  return platform_data_directory(*home);
}

}  // namespace tavolet::datadir
