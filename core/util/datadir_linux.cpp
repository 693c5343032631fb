// Data directory on Linux and other freedesktop systems (XDG Base Directory).
#if !defined(__APPLE__)
#include <cstdlib>

#include "core/util/datadir.hpp"

namespace tavolet::datadir {

std::filesystem::path platform_data_directory(const std::filesystem::path& home) {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    std::filesystem::path base(xdg);
    if (base.is_absolute()) return base / "tavolet";
  }
  return home / ".local" / "share" / "tavolet";
}

}  // namespace tavolet::datadir
#endif
