/*
 * Creates a uniquely named directory and, on destruction, restores owner rights from the top down
 * before deleting the tree.
 */
#include "tests/support/temp_home.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tavolet::testing {

namespace fs = std::filesystem;

TempHome::TempHome() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavolet-test-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern then holds the real path.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = pattern;
}

TempHome::~TempHome() {
  std::error_code ec;
  // Give the owner back every right first, so that tests may leave unreadable parts.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Runs before increment descends into the entry. Symlinks are skipped because permissions
    // would follow them to their target.
    if (!it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

}  // namespace tavolet::testing
