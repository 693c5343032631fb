#pragma once
// What the paired-devices window does with the store: shows one row per paired phone,
// in the store's order, and follows every change of the store's list (a reloaded
// devices.json, a removal): rows still listed stay, new ones appear, gone ones go.
// On a row's "Remove" it asks for confirmation, unpairs the phone on the runtime
// (unpair: devices.json, then the API's store) or, back on the UI thread, shows why it
// could not (also logged, error level, component "desktop"). A confirmation still open
// when its row vanishes removes the phone it asked about, which the file then no
// longer holds: "not found".
// Belongs to the UI thread; the window must outlive it.
#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "app/device_rows.hpp"
#include "app/ui_inbox.hpp"
#include "app/window/pc_list_window.hpp"
#include "core/store/device_store.hpp"
#include "core/util/async_mutex.hpp"
#include "core/util/error.hpp"

namespace tavolet {

class UnpairFlow {
 public:
  // Sets the window's rows from the store as it is now and its remove handler, and
  // observes the store from then on (DeviceStore::on_change); waits for the store's
  // mutex on the runtime to do so.
  UnpairFlow(PcListWindow& window, std::shared_ptr<AsyncMutex<DeviceStore>> store,
             boost::asio::any_io_executor runtime);
  ~UnpairFlow();
  UnpairFlow(const UnpairFlow&) = delete;
  UnpairFlow& operator=(const UnpairFlow&) = delete;

 private:
  struct Phone {
    DeviceKey key;
    std::string name;
  };
  void show_devices(const std::vector<PairedDevice>& devices);
  void ask(const std::string& id);
  void start(const std::string& id, Phone phone);
  void finish(const std::string& id, const Phone& phone, const Result<void>& result);
  void show(DialogText text, std::function<void(bool)> closed = {});

  PcListWindow& window_;
  std::shared_ptr<DeviceListModel> model_;
  std::vector<DeviceRow> rows_;   // as shown, in order
  std::size_t next_row_id_ = 0;
  std::set<std::string> busy_;    // rows asked about or being removed
  std::shared_ptr<AsyncMutex<DeviceStore>> store_;
  boost::asio::any_io_executor runtime_;
  UiInbox inbox_;
};

}  // namespace tavolet
