/*
 * Keeps the last usable list of paired phones in memory and tells the observer when it changes.
 * The constructor and later readings both go through take; forget drops one record from memory
 * without touching the file.
 */
#include "core/store/device_store.hpp"

#include <algorithm>
#include <utility>

#include "core/store/device_file.hpp"
#include "core/util/log.hpp"

namespace tavolet {

DeviceStore::DeviceStore(std::filesystem::path path) : path_(std::move(path)) { take(load_device_file(path_)); }

const PairedDevice* DeviceStore::find(std::string_view device_id) const {
  auto found = std::ranges::find_if(devices_, [&](const PairedDevice& device) { return device.device_id == device_id; });
  // Points into devices_, so a later take or forget can leave it dangling.
  return found == devices_.end() ? nullptr : &*found;
}

void DeviceStore::take(Result<std::vector<PairedDevice>> loaded) {
  if (!loaded) {
    load_problem_ = std::move(loaded.error().message);
    log::get("store")->error("Cannot use {}: {}", path_.filename().string(), *load_problem_);
    // devices_ is left alone, so the last good list stays in use.
    return;
  }
  load_problem_.reset();
  // An equal list, order included, does not notify the observer.
  if (*loaded == devices_) return;
  devices_ = std::move(*loaded);
  changed();
}

bool DeviceStore::forget(const DeviceKey& key) {
  auto found = std::ranges::find_if(devices_, [&](const PairedDevice& device) { return key.matches(device); });
  if (found == devices_.end()) return false;
  devices_.erase(found);
  changed();
  return true;
}

void DeviceStore::changed() const {
  if (observer_) observer_(devices_);
}

}  // namespace tavolet
