#pragma once
// What the paired-devices window does with the store: shows one row per paired phone
// and, on a row's "Remove", asks for confirmation, unpairs the phone on the runtime
// (unpair: devices.json, then the API's store) and, back on the UI thread, drops the
// row or shows why it could not (also logged, error level, component "desktop").
// Belongs to the UI thread; the window must outlive it.
#include <map>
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
  // Sets the window's rows and its remove handler.
  UnpairFlow(PcListWindow& window, std::vector<DeviceRow> rows, std::shared_ptr<AsyncMutex<DeviceStore>> store,
             boost::asio::any_io_executor runtime);
  ~UnpairFlow();
  UnpairFlow(const UnpairFlow&) = delete;
  UnpairFlow& operator=(const UnpairFlow&) = delete;

 private:
  struct Phone {
    DeviceKey key;
    std::string name;
  };
  void ask(const std::string& id);
  void start(const std::string& id);
  void finish(const std::string& id, const Result<void>& result);
  void show(DialogText text, std::function<void(bool)> closed = {});

  PcListWindow& window_;
  std::shared_ptr<DeviceListModel> model_;
  std::map<std::string, Phone> phones_;  // by row id
  std::set<std::string> busy_;           // rows asked about or being removed
  std::shared_ptr<AsyncMutex<DeviceStore>> store_;
  boost::asio::any_io_executor runtime_;
  UiInbox inbox_;
};

}  // namespace tavolet
