/*
 * Carries one request to a phone over GATT and brings back its notified answer. connect() opens a
 * manager, takes its first adapter, scans and hands over a client that holds only the peripheral,
 * already connected and with its services discovered. write_and_notify relies on that state: it
 * looks up both characteristics, subscribes, writes, then races the notification stream against a
 * deadline. Failures of the stack come back as Result errors. Taking the link down is a separate
 * step, awaited in disconnect() or handed to a detached task.
 */
#include "core/ble/companion_ble_client.hpp"

#include <algorithm>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/util/log.hpp"

namespace tavolet::ble {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {
constexpr std::string_view notify_timeout_text = "BLE notification timed out";
}  // namespace

// The time-out is recognised by the start of its message, so the error built in write_and_notify
// must keep beginning with this constant.
bool is_notify_timeout(const Error& error) { return error.message.starts_with(notify_timeout_text); }

asio::awaitable<Result<CompanionBleClient>> CompanionBleClient::connect(const LinkSettings& settings) {
  // `settings` is a reference, which the coroutine frame does not keep alive. What is needed from
  // it is copied before the first co_await, so nothing later depends on the caller's object.
  auto scan_duration = settings.scan_duration;
  auto open = settings.open_manager ? settings.open_manager : ManagerFactory(open_platform_manager);

  auto manager = co_await open();
  if (!manager) co_return std::unexpected(manager.error());
  auto adapters = co_await (*manager)->adapters();
  if (!adapters) co_return std::unexpected(adapters.error());
  if (adapters->empty()) co_return fail("No Bluetooth adapter found");
  auto adapter = std::move(adapters->front());
  log::get("ble")->debug("Adapter chosen: {} (first of {})", adapter->name(), adapters->size());
  // Lets go of the adapters that were not chosen before the long wait of the scan. The count had
  // to be logged first.
  adapters->clear();

  ScanFilter filter;
  filter.services.push_back(SERVICE_UUID);
  if (auto started = co_await adapter->start_scan(std::move(filter)); !started)
    co_return std::unexpected(started.error());
  // The scan always runs its full time, even when the phone shows up at once.
  asio::steady_timer scan_timer(co_await asio::this_coro::executor, scan_duration);
  co_await scan_timer.async_wait(asio::use_awaitable);
  if (auto stopped = co_await adapter->stop_scan(); !stopped) co_return std::unexpected(stopped.error());

  auto peripherals = co_await adapter->peripherals();
  if (!peripherals) co_return std::unexpected(peripherals.error());
  if (peripherals->empty()) co_return fail("Tavolet not found in BLE range");
  auto phone = std::move(peripherals->front());
  log::get("ble")->debug("Phone chosen: {} (first of {} found)", phone->name(), peripherals->size());
  peripherals->clear();

  if (auto connected = co_await phone->connect(); !connected) co_return std::unexpected(connected.error());
  if (auto discovered = co_await phone->discover_services(); !discovered)
    co_return std::unexpected(discovered.error());

  log::get("ble")->info("Connected to Tavolet Android device");
  adapter.reset();
  manager->reset();
  co_return CompanionBleClient(std::move(phone));
}

asio::awaitable<Result<void>> CompanionBleClient::disconnect() {
  auto disconnected = co_await peripheral->disconnect();
  if (!disconnected) co_return disconnected;
  log::get("ble")->info("Disconnected from Tavolet Android device");
  co_return Result<void>{};
}

void CompanionBleClient::disconnect_in_background(CompanionBleClient client, asio::any_io_executor executor) {
  // The client is a parameter of the coroutine and not a capture: parameters move into the
  // coroutine frame, while captures would die with the lambda object at the end of this statement.
  asio::co_spawn(
      executor,
      [](CompanionBleClient client) -> asio::awaitable<void> {
        if (auto disconnected = co_await client.disconnect(); !disconnected)
          log::get("ble")->debug("Disconnect failed: {}", disconnected.error().message);
      }(std::move(client)),
      asio::detached);
}

asio::awaitable<Result<std::vector<uint8_t>>> CompanionBleClient::write_and_notify(
    Uuid request_char, Uuid response_char, std::vector<uint8_t> request, std::chrono::milliseconds timeout) {
  auto characteristics = co_await peripheral->characteristics();
  if (!characteristics) co_return std::unexpected(characteristics.error());
  auto find = [&](const Uuid& uuid) {
    return std::find_if(characteristics->begin(), characteristics->end(),
                        [&](const Characteristic& c) { return c.uuid == uuid; });
  };
  // Both lookups come before the subscription, so a missing characteristic fails the call with
  // nothing turned on.
  auto request_it = find(request_char);
  if (request_it == characteristics->end())
    co_return fail(fmt::format("Characteristic {} not found", request_char.to_string()));
  auto response_it = find(response_char);
  if (response_it == characteristics->end())
    co_return fail(fmt::format("Characteristic {} not found", response_char.to_string()));
  // Copies, because the clear() below destroys the elements the iterators point to.
  Characteristic request_c = *request_it, response_c = *response_it;
  characteristics->clear();

  if (auto subscribed = co_await peripheral->subscribe(response_c); !subscribed)
    co_return std::unexpected(subscribed.error());
  // The stream is opened before the request is written, so that a phone answering at once already
  // has a listener.
  auto stream = co_await peripheral->notifications();
  if (!stream) co_return std::unexpected(stream.error());
  if (auto written = co_await peripheral->write_without_response(request_c, std::move(request)); !written)
    co_return std::unexpected(written.error());

  // One deadline covers the whole loop, counted from the end of the write. Ignored notifications
  // do not extend it: with a limit of 30 s, one that arrives after 20 s leaves 10 s.
  asio::steady_timer deadline(co_await asio::this_coro::executor, timeout);
  std::vector<uint8_t> reply;
  for (;;) {
    std::variant<Result<std::optional<Notification>>, std::monostate> next;
    try {
      // The first wait to finish without throwing wins and the other is cancelled. Index 0 is the
      // stream's result, which may itself hold an error; index 1 is the timer.
      next = co_await ((*stream)->next() || deadline.async_wait(asio::use_awaitable));
    } catch (const asio::multiple_exceptions& e) {
      // Both waits were cancelled together: the request was abandoned.
      std::rethrow_exception(e.first_exception());
    }
    if (next.index() == 1) {
      // Whole seconds print as an integer ("30s"), others as their shortest decimal ("0.5s").
      auto seconds = std::chrono::duration<double>(timeout).count();
      co_return fail(fmt::format("{} after {}s", notify_timeout_text, seconds));
    }
    // Two layers are peeled off before the notification: an error from the stack, then an empty
    // optional once the stream has ended.
    auto& notification = std::get<0>(next);
    if (!notification) co_return std::unexpected(notification.error());
    if (!*notification) co_return fail("Notification stream ended");
    if ((*notification)->characteristic == response_char) {
      reply = std::move((*notification)->value);
      log::get("ble")->debug("Reply received: {} bytes from {}", reply.size(), response_char.to_string());
      break;
    }
    log::get("ble")->debug("Notification of {} ignored", (*notification)->characteristic.to_string());
  }
  stream->reset();

  // Success includes the unsubscribe: if it fails, its error is returned in place of the reply.
  if (auto unsubscribed = co_await peripheral->unsubscribe(response_c); !unsubscribed)
    co_return std::unexpected(unsubscribed.error());
  co_return reply;
}

}  // namespace tavolet::ble
