#include "core/store/device_store.hpp"

#include <algorithm>
#include <utility>

#include "core/store/device_file.hpp"
#include "core/util/log.hpp"

namespace tavolet {

DeviceStore::DeviceStore(std::filesystem::path path) : path_(std::move(path)) {
  auto file = read_device_file(path_);
  Result<std::vector<PairedDevice>> devices;
  if (!file) devices = std::unexpected(file.error());
  else if (*file) devices = parse_device_file((*file)->text);

  if (devices) {
    devices_ = std::move(*devices);
    return;
  }
  load_problem_ = devices.error().message;
  log::get("store")->error("Cannot use {}: {}", path_.filename().string(), *load_problem_);
}

const PairedDevice* DeviceStore::find(std::string_view device_id) const {
  auto found = std::ranges::find_if(devices_, [&](const PairedDevice& device) { return device.device_id == device_id; });
  return found == devices_.end() ? nullptr : &*found;
}

bool DeviceStore::forget(const DeviceKey& key) {
  auto found = std::ranges::find_if(devices_, [&](const PairedDevice& device) { return key.matches(device); });
  if (found == devices_.end()) return false;
  devices_.erase(found);
  return true;
}

}  // namespace tavolet
