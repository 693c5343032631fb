#pragma once
// One row of the paired-devices window: id is handed back on "Remove", name and
// detail are only displayed. The window never parses any of them.
#include <string>

namespace tavolet {

struct DeviceEntry {
  std::string id;
  std::string detail;
  std::string name;

  bool operator==(const DeviceEntry&) const = default;
};

}  // namespace tavolet
