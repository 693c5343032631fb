#pragma once
// The data directory at start-up: looked up and created with its parents. Whether a
// directory that cannot be created stops the program is the caller's choice.
#include <filesystem>

#include "core/util/error.hpp"

namespace tavolet::datadir {

struct Prepared {
  std::filesystem::path path;
  // Fails with "cannot create the data directory <path>: <reason>"; an existing
  // directory counts as created.
  Result<void> created;
};

// No known data directory is fatal: "Cannot determine application data path".
Prepared prepare();

}  // namespace tavolet::datadir
