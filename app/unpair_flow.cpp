/*
 * Keeps the window's device list in step with the store and carries out removals. The store's
 * observer and a removal's completion hand copies of their data to inbox_, so rows_, busy_ and
 * model_ are used on the UI thread only. A confirmed removal goes from ask() through start() to
 * finish(), and its row id stays in busy_ throughout. finish() leaves the rows alone; they change
 * in show_devices().
 */
#include "app/unpair_flow.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/store/unpair.hpp"
#include "core/util/log.hpp"

namespace tavolet {
namespace {

constexpr const char* explanation =
    "Signing requests for this phone will no longer be accepted on this computer. You can pair it again later.";

// The list as it is now, and every change after it through `observer`, in order.
boost::asio::awaitable<std::vector<PairedDevice>> observe(std::shared_ptr<AsyncMutex<DeviceStore>> store,
                                                          DeviceStore::Observer observer) {
  // One lock covers both registering and copying, so no change can fall between the list returned
  // and the first one observed.
  auto guard = co_await store->lock();
  guard->on_change(std::move(observer));
  co_return guard->devices();
}

}  // namespace

UnpairFlow::UnpairFlow(PcListWindow& window, std::shared_ptr<AsyncMutex<DeviceStore>> store,
                       boost::asio::any_io_executor runtime)
    : window_(window),
      model_(std::make_shared<DeviceListModel>()),
      store_(std::move(store)),
      runtime_(std::move(runtime)) {
  window_.set_devices(model_);
  window_.set_remove_device([this](const std::string& id) { ask(id); });
  auto observer = [this, send = inbox_.sender()](const std::vector<PairedDevice>& devices) {
    send([this, devices] { show_devices(devices); });
  };
  // Blocks the UI thread until the runtime has read the list, so the runtime must already be
  // working on other threads. A change observed meanwhile waits in the event loop and is shown
  // after this first list.
  show_devices(boost::asio::co_spawn(runtime_, observe(store_, std::move(observer)), boost::asio::use_future).get());
}

// The observer is not withdrawn here; what it sends after inbox_ is gone is dropped.
UnpairFlow::~UnpairFlow() { window_.set_remove_device({}); }

void UnpairFlow::show_devices(const std::vector<PairedDevice>& devices) {
  // With A and B shown as device-0 and device-1 and the counter at 2, a list of B and C keeps
  // device-1 for B and gives C device-2.
  rows_ = follow_rows(rows_, device_rows(devices, std::chrono::system_clock::now()), next_row_id_);
  std::vector<DeviceEntry> entries;
  entries.reserve(rows_.size());
  for (const auto& row : rows_) entries.push_back(row.entry);
  model_->follow(std::move(entries));
}

void UnpairFlow::ask(const std::string& id) {
  auto row = std::ranges::find_if(rows_, [&](const DeviceRow& r) { return r.entry.id == id; });
  // The insertion is also the test: a second click on a row already asked about or being removed
  // ends here.
  if (row == rows_.end() || !busy_.insert(id).second) return;
  // Copied, because rows_ may be replaced while the dialog is open, which would leave `row`
  // dangling.
  Phone phone{row->key, row->entry.name};
  show({"Remove " + phone.name + "?", explanation, "Remove"}, [this, id, phone](bool confirmed) {
    if (confirmed) start(id, phone);
    else busy_.erase(id);
  });
}

void UnpairFlow::start(const std::string& id, Phone phone) {
  auto deliver = [id, phone, send = inbox_.sender(), this](Result<void> result) {
    send([this, id, phone, result = std::move(result)] { finish(id, phone, result); });
  };
  boost::asio::co_spawn(runtime_, unpair(store_, phone.key), [deliver](std::exception_ptr error, Result<void> result) {
    if (error) result = fail("the removal stopped unexpectedly");
    deliver(std::move(result));
  });
}

// A removed phone's row goes with the store's change, which reaches the UI thread first.
void UnpairFlow::finish(const std::string& id, const Phone& phone, const Result<void>& result) {
  // Released on failure too, so that the removal can be tried again from the same row.
  busy_.erase(id);
  if (result) return;
  log::get("desktop")->error("Cannot remove paired device {}: {}", phone.key.device_id, result.error().message);
  show({"Cannot remove " + phone.name, result.error().message + ".\nNothing was changed.", ""});
}

void UnpairFlow::show(DialogText text, std::function<void(bool)> closed) {
  // `closed` is copied, not moved, since it is needed below: if no dialog appears it is told
  // false, which lets ask() release the row.
  if (auto shown = window_.show_dialog(std::move(text), closed); !shown) {
    log::get("desktop")->error("{}", shown.error().message);
    if (closed) closed(false);
  }
}

}  // namespace tavolet
