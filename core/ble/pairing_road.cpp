#include "core/ble/pairing_road.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/util/log.hpp"

namespace tavolet::ble {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Whole seconds print as an integer ("60 s"), others as their shortest decimal ("0.5 s").
std::string seconds_text(std::chrono::milliseconds limit) {
  return fmt::format("{} s", std::chrono::duration<double>(limit).count());
}

// The task's result, or nothing once the timer has fired first (the task is then cancelled).
template <class T>
asio::awaitable<std::optional<T>> before(asio::awaitable<T> task, asio::steady_timer& timer) {
  std::variant<T, std::monostate> first;
  try {
    first = co_await (std::move(task) || timer.async_wait(asio::use_awaitable));
  } catch (const asio::multiple_exceptions& e) {
    std::rethrow_exception(e.first_exception());  // both cancelled: the road was abandoned
  }
  if (first.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

Task<void> connect_and_discover(std::shared_ptr<Peripheral> phone) {
  if (auto connected = co_await phone->connect(); !connected) co_return connected;
  co_return co_await phone->discover_services();
}

std::optional<Characteristic> find(const std::vector<Characteristic>& characteristics, const Uuid& uuid) {
  auto it = std::find_if(characteristics.begin(), characteristics.end(),
                         [&](const Characteristic& c) { return c.uuid == uuid; });
  if (it == characteristics.end()) return std::nullopt;
  return *it;
}

}  // namespace

asio::awaitable<Result<CompanionBleClient>> run_pairing_road(PairingRoad road) {
  auto log = log::get("ble");
  auto step = [&](PairingStep s) {
    if (road.on_step) road.on_step(s);
  };
  if (!road.take_piece) co_return fail("No collector for the phone's reply");
  auto open = road.open_manager ? road.open_manager : ManagerFactory(open_platform_manager);

  // These failures are what a user meets first (no Bluetooth service, the adapter
  // switched off): the stack's own words come with what they are about.
  auto manager = co_await open();
  if (!manager) co_return fail("Bluetooth is not available: " + manager.error().message);
  auto adapters = co_await (*manager)->adapters();
  if (!adapters) co_return fail("Bluetooth is not available: " + adapters.error().message);
  if (adapters->empty()) co_return fail("No Bluetooth adapter found");
  auto adapter = std::move(adapters->front());
  log->debug("Adapter chosen: {} (first of {})", adapter->name(), adapters->size());
  adapters->clear();

  // No fixed scan time: the phone is taken the moment it shows the tag.
  ScanFilter filter;
  filter.services.push_back(SERVICE_UUID);
  if (auto started = co_await adapter->start_scan(std::move(filter)); !started)
    co_return fail("Bluetooth cannot scan (is it switched on?): " + started.error().message);
  auto advertisements = co_await adapter->advertisements();
  if (!advertisements) co_return std::unexpected(advertisements.error());
  step(PairingStep::waiting_for_phone);
  log->debug("Waiting for a phone with the pairing tag {:02x}", fmt::join(road.tag, ""));

  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(road.find_until);
  std::shared_ptr<Peripheral> phone;
  std::set<std::string> ignored;
  while (!phone) {
    auto next = co_await before((*advertisements)->next(), timer);
    if (!next) {
      advertisements->reset();
      if (auto stopped = co_await adapter->stop_scan(); !stopped)
        log->debug("Scan not stopped: {}", stopped.error().message);
      co_return fail("The pairing code expired before a phone used it");
    }
    if (!*next) co_return std::unexpected(next->error());
    if (!**next) co_return fail("The Bluetooth scan ended before the phone was found");
    auto& advertisement = ***next;
    auto data = advertisement.service_data.find(SERVICE_UUID);
    if (data != advertisement.service_data.end() && data->second == road.tag) {
      phone = std::move(advertisement.peripheral);
      log->debug("Phone to pair seen: {}", phone->name());
    } else if (auto name = advertisement.peripheral->name(); ignored.insert(name).second) {
      log->debug("Not the phone to pair: {} ({})", name,
                 data == advertisement.service_data.end() ? "no pairing tag" : "another tag");
    }
  }
  advertisements->reset();
  if (auto stopped = co_await adapter->stop_scan(); !stopped) co_return std::unexpected(stopped.error());
  adapter.reset();
  manager->reset();

  step(PairingStep::connecting);
  timer.expires_after(road.connect_limit);
  auto connected = co_await before(connect_and_discover(phone), timer);
  if (!connected)
    co_return fail(fmt::format("Cannot connect to the phone: no connection within {}", seconds_text(road.connect_limit)));
  if (!*connected) co_return fail("Cannot connect to the phone: " + connected->error().message);
  log->info("Connected to Tavolet Android device");

  auto characteristics = co_await phone->characteristics();
  if (!characteristics) co_return std::unexpected(characteristics.error());
  auto request_char = find(*characteristics, REQUEST_CHAR_UUID);
  if (!request_char) co_return fail(fmt::format("Characteristic {} not found", REQUEST_CHAR_UUID.to_string()));
  auto response_char = find(*characteristics, RESPONSE_CHAR_UUID);
  if (!response_char) co_return fail(fmt::format("Characteristic {} not found", RESPONSE_CHAR_UUID.to_string()));

  // Subscribed before the write: the phone may notify as soon as it has the request.
  if (auto subscribed = co_await phone->subscribe(*response_char); !subscribed)
    co_return fail("Cannot connect to the phone: " + subscribed.error().message);
  auto notifications = co_await phone->notifications();
  if (!notifications) co_return std::unexpected(notifications.error());

  auto no_answer = fail(fmt::format("The phone did not answer within {}", seconds_text(road.reply_limit)));
  timer.expires_after(road.reply_limit);
  auto written = co_await before(phone->write_with_response(*request_char, std::move(road.request)), timer);
  if (!written) co_return no_answer;
  if (!*written) co_return fail("Cannot send the request to the phone: " + written->error().message);
  step(PairingStep::waiting_for_confirmation);

  std::size_t pieces = 0;
  for (bool whole = false; !whole;) {
    auto next = co_await before((*notifications)->next(), timer);
    if (!next) co_return no_answer;
    if (!*next) co_return std::unexpected(next->error());
    if (!**next) co_return fail("The phone went away before its reply was complete");
    auto& notification = ***next;
    if (notification.characteristic != RESPONSE_CHAR_UUID) {
      log->debug("Notification of {} ignored", notification.characteristic.to_string());
      continue;
    }
    ++pieces;
    log->debug("Reply piece received: {} bytes", notification.value.size());
    auto taken = road.take_piece(notification.value);
    if (!taken) co_return std::unexpected(taken.error());
    whole = *taken;
  }
  log->debug("Reply complete after {} notification(s)", pieces);
  notifications->reset();

  // The reply is whole; a subscription left behind ends with the session.
  if (auto unsubscribed = co_await phone->unsubscribe(*response_char); !unsubscribed)
    log->debug("Notifications not turned off: {}", unsubscribed.error().message);
  co_return CompanionBleClient(std::move(phone));
}

}  // namespace tavolet::ble
