/*
 * Runs a pairing over one Bluetooth session as a chain of awaited steps: open, scan, find,
 * connect, then writes and reads, and disconnect. Each step leaves in the road's fields what a
 * later one needs: scan() the advertisement stream, find() the peripheral, connect() the request
 * characteristic and the notification stream. An empty field tells the later step that its
 * groundwork is absent, and it answers with an error or link_lost. Steps with a time limit go
 * through before(), which cancels the work when the timer fires first. After a lost link,
 * connect() can be called again for the same peripheral.
 */
#include "core/ble/pairing_road.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/ble/companion_ble_client.hpp"
#include "core/ble/link_steps.hpp"
#include "core/util/log.hpp"

namespace tavolet::ble {

namespace asio = boost::asio;

namespace {

// Hands connect() the outcome of attach() in one piece, so the road's fields are filled only when
// every step has succeeded.
struct Attached {
  Characteristic request;
  std::shared_ptr<NotificationStream> notifications;
};

// Connect, the notification stream, services, characteristics, notifications on. The
// stream listens from the moment the link is up. `again`: the link dropped since
// notifications were first turned on. The stack may have kept that subscription and
// renew it by itself once the services are resolved (BlueZ does), and the peripheral
// may answer that at once: the stream already takes it. Notifications are then turned
// off and on, so that the peripheral sees a subscription of this road's own.
Task<Attached> attach(std::shared_ptr<Peripheral> phone, bool again) {
  // Gives the stack's errors a common prefix. The two "not found" failures below are complete
  // messages and go without it.
  const auto cannot = [](const Error& error) { return fail("Cannot connect to the phone: " + error.message); };
  if (auto connected = co_await phone->connect(); !connected) co_return cannot(connected.error());
  auto notifications = co_await phone->notifications();
  if (!notifications) co_return cannot(notifications.error());
  if (auto discovered = co_await phone->discover_services(); !discovered) co_return cannot(discovered.error());
  auto characteristics = co_await phone->characteristics();
  if (!characteristics) co_return cannot(characteristics.error());
  auto request = find_characteristic(*characteristics, REQUEST_CHAR_UUID);
  if (!request) co_return fail(fmt::format("Characteristic {} not found", REQUEST_CHAR_UUID.to_string()));
  auto response = find_characteristic(*characteristics, RESPONSE_CHAR_UUID);
  if (!response) co_return fail(fmt::format("Characteristic {} not found", RESPONSE_CHAR_UUID.to_string()));
  if (again) {
    // A failure here is only logged; the subscribe that follows decides whether attaching
    // succeeds.
    if (auto unsubscribed = co_await phone->unsubscribe(*response); !unsubscribed)
      log::get("ble")->debug("Notifications not turned off before turning them on again: {}",
                             unsubscribed.error().message);
  }
  if (auto subscribed = co_await phone->subscribe(*response); !subscribed) co_return cannot(subscribed.error());
  co_return Attached{*request, std::move(*notifications)};
}

}  // namespace

Task<std::unique_ptr<PairingRoad>> PairingRoad::open(ManagerFactory open_manager) {
  // These failures are what a user meets first (no Bluetooth service, no adapter):
  // the stack's own words come with what they are about.
  auto first = co_await open_first_adapter(open_manager);
  if (!first) {
    // This message already says what is wrong and passes through without the prefix. The
    // comparison is by text, so open_first_adapter must keep using the same constant.
    if (first.error().message == no_adapter_message) co_return std::unexpected(first.error());
    co_return fail("Bluetooth is not available: " + first.error().message);
  }
  // The constructor is private, which std::make_unique cannot reach.
  std::unique_ptr<PairingRoad> road(new PairingRoad());
  road->manager_ = std::move(first->manager);
  road->adapter_ = std::move(first->adapter);
  co_return road;
}

PairingRoad::~PairingRoad() = default;

Task<void> PairingRoad::scan() {
  // Everything tied to the previous peripheral goes before a new search. subscribed_before_
  // describes that peripheral, so it falls back to false together with phone_.
  notifications_.reset();
  request_char_.reset();
  phone_.reset();
  subscribed_before_ = false;
  advertisements_.reset();
  if (auto started = co_await adapter_->start_scan(phone_service_filter()); !started)
    co_return fail("Bluetooth cannot scan (is it switched on?): " + started.error().message);
  auto advertisements = co_await adapter_->advertisements();
  if (!advertisements) co_return std::unexpected(advertisements.error());
  advertisements_ = std::move(*advertisements);
  co_return Result<void>{};
}

Task<std::string> PairingRoad::find(std::span<const uint8_t> tag, const std::set<std::string>& skip,
                                    Clock::time_point until) {
  auto log = log::get("ble");
  if (!advertisements_) co_return fail("The Bluetooth scan ended before the phone was found");
  // The stream now belongs to this call. However the search ends, the road has none left, and
  // another find() needs a new scan() first.
  auto advertisements = std::move(advertisements_);
  log->debug("Waiting for a phone with the pairing tag {:02x}", fmt::join(tag, ""));

  // An absolute time, so the deadline stays the same however many advertisements are looked at.
  asio::steady_timer timer(co_await asio::this_coro::executor, until);
  std::set<std::string> noted;  // each peripheral that is not the one is logged once
  std::shared_ptr<Peripheral> found;
  while (!found) {
    auto next = co_await before(advertisements->next(), timer);
    if (!next) {
      advertisements.reset();
      // The expiry is what the caller has to learn, so a scan that does not stop is only logged
      // here.
      if (auto stopped = co_await adapter_->stop_scan(); !stopped)
        log->debug("Scan not stopped: {}", stopped.error().message);
      co_return fail("The pairing code expired before a phone used it");
    }
    // After the time-out, two layers remain: *next is the stack's result and **next is empty once
    // the stream has ended. Only then is ***next an advertisement.
    if (!*next) co_return std::unexpected(next->error());
    if (!**next) co_return fail("The Bluetooth scan ended before the phone was found");
    auto& advertisement = ***next;
    auto name = advertisement.peripheral->name();
    auto data = advertisement.service_data.find(SERVICE_UUID);
    // The four-iterator std::equal compares lengths too: a tag of 01 02 does not match data of 01
    // 02 03. The end() test must come first, since `data` is dereferenced after it.
    const bool tagged = data != advertisement.service_data.end() &&
                        std::equal(data->second.begin(), data->second.end(), tag.begin(), tag.end());
    if (tagged && !skip.contains(name)) {
      found = std::move(advertisement.peripheral);
      // insert() reports true only for a new name, so a peripheral first logged as "no pairing
      // tag" is not logged again if it later shows another tag.
      log->debug("Phone to pair seen: {}", name);
    } else if (noted.insert(name).second) {
      log->debug("Not the phone to pair: {} ({})", name,
                 tagged ? "passed over already"
                 : data == advertisement.service_data.end() ? "no pairing tag"
                                                            : "another tag");
    }
  }
  advertisements.reset();
  // Unlike on expiry, a failed stop is an error here. phone_ is still empty from scan(), so
  // connect() would then refuse.
  if (auto stopped = co_await adapter_->stop_scan(); !stopped) co_return std::unexpected(stopped.error());
  phone_ = std::move(found);
  co_return phone_->name();
}

Task<void> PairingRoad::connect(std::chrono::milliseconds limit) {
  if (!phone_) co_return fail("Cannot connect to the phone: no phone was found");
  // Cleared before the attempt: if it fails, write() reports "not connected" and next() reports
  // link_lost instead of using what belonged to the old link.
  notifications_.reset();
  request_char_.reset();
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // One timer covers all the steps of attach() together. The outer optional is empty on time-out;
  // the Result inside carries the errors of attach() itself.
  auto attached = co_await before(attach(phone_, subscribed_before_), timer);
  if (!attached) co_return fail("Cannot connect to the phone: no connection within " + seconds_text(limit));
  if (!*attached) co_return std::unexpected(attached->error());
  request_char_ = (*attached)->request;
  notifications_ = std::move((*attached)->notifications);
  // From now on a reconnect passes `again` as true, until scan() starts over with another
  // peripheral.
  subscribed_before_ = true;
  log::get("ble")->info("Connected to Tavolet Android device");
  co_return Result<void>{};
}

Task<void> PairingRoad::write(std::vector<uint8_t> value, Clock::time_point until) {
  if (!request_char_) co_return fail("Cannot write to the phone: not connected");
  asio::steady_timer timer(co_await asio::this_coro::executor, until);
  auto written = co_await before(phone_->write_with_response(*request_char_, std::move(value)), timer);
  if (!written) co_return fail("Cannot write to the phone: no answer in time");
  if (!*written) co_return fail("Cannot write to the phone: " + written->error().message);
  co_return Result<void>{};
}

Task<PairingRoad::Next> PairingRoad::next(Clock::time_point until) {
  auto log = log::get("ble");
  if (!notifications_) co_return Next{Next::Kind::link_lost, {}};
  // Set once outside the loop, so notifications of other characteristics do not prolong the wait.
  asio::steady_timer timer(co_await asio::this_coro::executor, until);
  for (;;) {
    auto next = co_await before(notifications_->next(), timer);
    // The stream stays in place after a time-out, and a later call goes on waiting on it.
    if (!next) co_return Next{Next::Kind::timed_out, {}};
    if (!*next) co_return std::unexpected(next->error());
    // The end of the stream is taken as the loss of the link. Clearing both fields makes later
    // calls to write() and next() answer at once, while phone_ stays for another connect().
    if (!**next) {
      log->debug("Link to the phone lost");
      notifications_.reset();
      request_char_.reset();
      co_return Next{Next::Kind::link_lost, {}};
    }
    auto& notification = ***next;
    if (notification.characteristic != RESPONSE_CHAR_UUID) {
      log->debug("Notification of {} ignored", notification.characteristic.to_string());
      continue;
    }
    log->debug("Notification received: {} bytes", notification.value.size());
    co_return Next{Next::Kind::value, std::move(notification.value)};
  }
}

Task<void> PairingRoad::disconnect() {
  // Without a peripheral there is nothing to take down, which counts as success. Otherwise phone_
  // is kept afterwards, so the road can connect to it again.
  if (!phone_) co_return Result<void>{};
  notifications_.reset();
  request_char_.reset();
  auto disconnected = co_await phone_->disconnect();
  if (!disconnected) co_return disconnected;
  log::get("ble")->info("Disconnected from Tavolet Android device");
  co_return Result<void>{};
}

}  // namespace tavolet::ble
