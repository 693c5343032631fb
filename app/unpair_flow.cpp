#include "app/unpair_flow.hpp"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "core/store/unpair.hpp"
#include "core/util/log.hpp"

namespace tavolet {
namespace {

constexpr const char* explanation =
    "Signing requests for this phone will no longer be accepted on this computer. You can pair it again later.";

}  // namespace

UnpairFlow::UnpairFlow(PcListWindow& window, std::vector<DeviceRow> rows,
                       std::shared_ptr<AsyncMutex<DeviceStore>> store, boost::asio::any_io_executor runtime)
    : window_(window), store_(std::move(store)), runtime_(std::move(runtime)) {
  std::vector<DeviceEntry> entries;
  entries.reserve(rows.size());
  for (auto& row : rows) {
    phones_.emplace(row.entry.id, Phone{std::move(row.key), row.entry.name});
    entries.push_back(std::move(row.entry));
  }
  model_ = std::make_shared<DeviceListModel>(std::move(entries));
  window_.set_devices(model_);
  window_.set_remove_device([this](const std::string& id) { ask(id); });
}

UnpairFlow::~UnpairFlow() { window_.set_remove_device({}); }

void UnpairFlow::ask(const std::string& id) {
  auto phone = phones_.find(id);
  if (phone == phones_.end() || !busy_.insert(id).second) return;
  show({"Remove " + phone->second.name + "?", explanation, "Remove"}, [this, id](bool confirmed) {
    if (confirmed) start(id);
    else busy_.erase(id);
  });
}

void UnpairFlow::start(const std::string& id) {
  auto deliver = [id, send = inbox_.sender(), this](Result<void> result) {
    send([this, id, result = std::move(result)] { finish(id, result); });
  };
  boost::asio::co_spawn(runtime_, unpair(store_, phones_.at(id).key),
                        [deliver](std::exception_ptr error, Result<void> result) {
                          if (error) result = fail("the removal stopped unexpectedly");
                          deliver(std::move(result));
                        });
}

void UnpairFlow::finish(const std::string& id, const Result<void>& result) {
  busy_.erase(id);
  auto phone = phones_.find(id);
  if (phone == phones_.end()) return;
  if (!result) {
    log::get("desktop")->error("Cannot remove paired device {}: {}", phone->second.key.device_id,
                               result.error().message);
    show({"Cannot remove " + phone->second.name, result.error().message + ".\nNothing was changed.", ""});
    return;
  }
  const auto& entries = model_->entries();
  for (std::size_t row = 0; row < entries.size(); ++row) {
    if (entries[row].id == id) {
      (void)model_->remove(row);
      break;
    }
  }
  phones_.erase(phone);
}

void UnpairFlow::show(DialogText text, std::function<void(bool)> closed) {
  if (auto shown = window_.show_dialog(std::move(text), closed); !shown) {
    log::get("desktop")->error("{}", shown.error().message);
    if (closed) closed(false);
  }
}

}  // namespace tavolet
