/*
 * Prepares the data directory in order: look up, create, confirm that it is a directory, then
 * check who may change it. A failed creation is returned inside Prepared, while a failed privacy
 * check fails the whole result.
 */
#include "core/util/datadir_setup.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/util/datadir.hpp"
#include "core/util/fatal.hpp"
#include "core/util/private_file.hpp"

namespace tavolet::datadir {
namespace {

// Creates the directory and its missing parents, each with mode 0700; 0 or the first
// error that kept it from existing.
int create_owner_only(const std::filesystem::path& path) {
  // Collected from the deepest directory upwards and created in reverse, since mkdir needs an
  // existing parent.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path at = path; !at.empty(); at = at.parent_path()) {
    struct stat status {};
    if (::stat(at.c_str(), &status) == 0) break;
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return errno;
  return 0;
}

}  // namespace

Result<Prepared> prepare() {
  auto path = data_directory();
  if (!path) fatal("Cannot determine application data path");
  Prepared prepared{std::move(*path), {}};
  int code = create_owner_only(prepared.path);
  struct stat status {};
  if (code == 0 && ::stat(prepared.path.c_str(), &status) != 0) code = errno;
  // An existing regular file passes create_owner_only, whose stat only asks whether something is
  // there, so the type is checked here.
  if (code == 0 && !S_ISDIR(status.st_mode)) code = ENOTDIR;
  if (code != 0) {
    prepared.created = fail("cannot create the data directory " + prepared.path.string() + ": " + std::strerror(code));
    return prepared;
  }
  if (auto why = private_file::directory_not_private(prepared.path, status)) return fail(*why);
  return prepared;
}

}  // namespace tavolet::datadir
