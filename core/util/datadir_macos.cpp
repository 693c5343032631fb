// Data directory on macOS: the Application Support folder, named from the
// qualifier, organisation and application joined by dots.
#if defined(__APPLE__)
#include "core/util/datadir.hpp"

namespace tavolet::datadir {

std::filesystem::path platform_data_directory(const std::filesystem::path& home) {
  return home / "Library" / "Application Support" / "qz.morvique.Tavolet";
}

}  // namespace tavolet::datadir
#endif
