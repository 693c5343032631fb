#pragma once
// The paired-phone list, loaded once from devices.json. Loading never fails: a file
// that exists but cannot be used gives an empty list, and one error line
// "Cannot use devices.json: <reason>" (component "store"); a missing file gives an
// empty list silently. Loading never writes the file.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/device_key.hpp"
#include "core/store/paired_device.hpp"

namespace tavolet {

class DeviceStore {
 public:
  explicit DeviceStore(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }
  const std::vector<PairedDevice>& devices() const { return devices_; }
  // Why the list is empty although the file exists; nothing for a missing or valid file.
  const std::optional<std::string>& load_problem() const { return load_problem_; }

  // The first record whose device_id is exactly this one (same bytes, no case folding
  // or trimming), or nullptr.
  const PairedDevice* find(std::string_view device_id) const;

  // Drops the first record that matches the key (an unpaired phone); false when none does.
  bool forget(const DeviceKey& key);

 private:
  std::filesystem::path path_;
  std::vector<PairedDevice> devices_;
  std::optional<std::string> load_problem_;
};

}  // namespace tavolet
