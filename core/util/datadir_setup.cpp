#include "core/util/datadir_setup.hpp"

#include <system_error>

#include "core/util/datadir.hpp"
#include "core/util/fatal.hpp"

namespace tavolet::datadir {

Prepared prepare() {
  auto path = data_directory();
  if (!path) fatal("Cannot determine application data path");
  Prepared prepared{std::move(*path), {}};
  std::error_code error;
  std::filesystem::create_directories(prepared.path, error);
  if (error)
    prepared.created = fail("cannot create the data directory " + prepared.path.string() + ": " + error.message());
  return prepared;
}

}  // namespace tavolet::datadir
