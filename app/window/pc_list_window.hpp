#pragma once
// The paired-devices window: a header with "+ Pair New Device", the list of
// DeviceEntry rows each with "Remove", an empty-state message, and the pairing
// dialog. The host sets the rows, the two handlers and what the pairing dialog shows;
// the window itself holds no logic.
// Every member belongs to the thread that called create().
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/window/device_entry.hpp"
#include "app/window/device_list_model.hpp"
#include "app/window/dialog_queue.hpp"
#include "core/util/error.hpp"

namespace tavolet {

struct PcListWindowTestAccess;
class PairDialogModel;

class PcListWindow {
 public:
  // Builds the window, hidden. Fails when no windowing back end can start.
  static Result<std::unique_ptr<PcListWindow>> create();
  ~PcListWindow();
  PcListWindow(const PcListWindow&) = delete;
  PcListWindow& operator=(const PcListWindow&) = delete;

  // The rows shown, in order. The host may keep the model and edit it row by row.
  std::shared_ptr<DeviceListModel> devices() const { return devices_; }
  void set_devices(std::shared_ptr<DeviceListModel> model);
  void set_devices(std::vector<DeviceEntry> entries);

  // Replace any earlier handler; without one the buttons do nothing.
  void set_pair_new_device(std::function<void()> handler);
  void set_remove_device(std::function<void(const std::string& id)> handler);

  // What the pairing dialog shows; it opens and closes with it.
  PairDialogModel& pairing();

  // A modal dialog over the window in the toolkit's standard style; it is no part of
  // the window's element tree. See DialogQueue::show.
  Result<void> show_dialog(DialogText text, std::function<void(bool accepted)> closed = {});

  // Shows the window, runs the event loop until it ends (by default when the
  // window is closed), hides the window. Errors of the toolkit are returned.
  Result<void> run();

 private:
  friend struct PcListWindowTestAccess;
  struct Parts;
  explicit PcListWindow(std::unique_ptr<Parts> parts);

  std::unique_ptr<Parts> parts_;
  std::shared_ptr<DeviceListModel> devices_;
};

}  // namespace tavolet
