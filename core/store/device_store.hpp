#pragma once
// The paired-phone list as devices.json gives it: loaded at start and taken again
// whenever the file is read anew (the file watch, a removal). A file that exists but
// cannot be used keeps the list as it was (empty at start) and logs one error line
// "Cannot use devices.json: <reason>" (component "store"); a missing file is an empty
// list, silently. The store never writes the file.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/device_key.hpp"
#include "core/store/paired_device.hpp"
#include "core/util/error.hpp"

namespace tavolet {

class DeviceStore {
 public:
  // Sees the list after each change, in the order of the changes; see on_change.
  using Observer = std::function<void(const std::vector<PairedDevice>&)>;

  // Loads the file (load_device_file), then as take() does.
  explicit DeviceStore(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }
  const std::vector<PairedDevice>& devices() const { return devices_; }
  // Why the file as it was last read cannot be used (the list is then the last usable
  // one); nothing when that read gave a list, also for a missing file.
  const std::optional<std::string>& load_problem() const { return load_problem_; }

  // The first record whose device_id is exactly this one (same bytes, no case folding
  // or trimming), or nullptr.
  const PairedDevice* find(std::string_view device_id) const;

  // The file as read anew: its records become the list, or its problem is kept and
  // logged while the list stays as it was.
  void take(Result<std::vector<PairedDevice>> loaded);

  // Drops the first record that matches the key (an unpaired phone); false when none does.
  bool forget(const DeviceKey& key);

  // Replaces any earlier observer. It is called by the caller of take() or forget()
  // whenever the list changed, so under the store's mutex when the store is shared
  // behind one; it must not block.
  void on_change(Observer observer) { observer_ = std::move(observer); }

 private:
  void changed() const;

  std::filesystem::path path_;
  std::vector<PairedDevice> devices_;
  std::optional<std::string> load_problem_;
  Observer observer_;
};

}  // namespace tavolet
