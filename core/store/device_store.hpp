#pragma once
// The paired-phone list, loaded once from devices.json. Any problem with the file
// gives an empty list, silently; the file is never written.
#include <filesystem>
#include <vector>

#include "core/store/paired_device.hpp"

namespace tavolet {

class DeviceStore {
 public:
  explicit DeviceStore(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }
  const std::vector<PairedDevice>& devices() const { return devices_; }

 private:
  std::filesystem::path path_;
  std::vector<PairedDevice> devices_;
};

}  // namespace tavolet
