#pragma once
// The data directory at start-up: looked up, created with its missing parents for the
// user alone (mode 0700), and checked to be the user's alone to change. Whether a
// directory that cannot be created stops the program is the caller's choice; one that
// is not the user's stops every program.
#include <filesystem>

#include "core/util/error.hpp"

namespace tavolet::datadir {

struct Prepared {
  std::filesystem::path path;
  // Fails with "cannot create the data directory <path>: <reason>"; an existing
  // directory counts as created.
  Result<void> created;
};

// No known data directory is fatal: "Cannot determine application data path". A data
// directory that another user owns, or that others may write, is refused with what to
// do (private_file::directory_not_private): another account must not be able to put
// or swap files where the secrets and the pairings are.
Result<Prepared> prepare();

}  // namespace tavolet::datadir
