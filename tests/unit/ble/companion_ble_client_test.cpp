// CompanionBleClient against the fake BlueZ daemon: step order, error texts, the
// reply time limit, what is (not) unsubscribed or disconnected, and what an
// abandoned request leaves behind in the daemon.
#include "core/ble/companion_ble_client.hpp"

#include <algorithm>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include "harness.hpp"
#include "log_capture.hpp"

namespace tavolet::ble {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using fake::calls;
using fake::events;
using fake::FakeBluez;
using fake::index_of;
using fake::Records;

const std::string phone_path = "/org/bluez/hci0/dev_C4_7A_21_3B_5E_90";
const std::string request_path = phone_path + "/service000a/char000b";
const std::string response_path = phone_path + "/service000a/char000d";
// {"deviceId":"phone-1","hash":<32 zero bytes>,"type":"qes"}
const std::string sign_message = R"({"deviceId":"phone-1","hash":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","type":"qes"})";
const std::vector<uint8_t> zero_hash(32, 0);

LinkSettings fast_link() {
  LinkSettings s;
  s.scan_duration = 1s;
  s.notify_timeout = 3s;
  return s;
}

std::vector<uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }
std::string text(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

template <class T>
T run(asio::awaitable<T> task, int threads = 2) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(task), asio::use_future);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  for (auto& t : pool) t.join();
  return result.get();
}

// The unique bus name the request used (all its calls come from one connection).
std::string client_of(const Records& records) {
  auto i = index_of(records, "call", "Adapter1.StartDiscovery");
  return i < 0 ? std::string() : records[i].sender;
}

struct Outcome {
  Result<std::vector<uint8_t>> reply = fail("not run");
  std::optional<Result<void>> disconnected;
};

// connect, one exchange, and disconnect only when the exchange succeeded (and
// `disconnect` asks for it: otherwise the client is just released).
asio::awaitable<Outcome> sign_once(LinkSettings settings, std::string message, bool disconnect = true) {
  Outcome out;
  auto client = co_await CompanionBleClient::connect(settings);
  if (!client) {
    out.reply = std::unexpected(client.error());
    co_return out;
  }
  out.reply = co_await client->write_and_notify(REQUEST_CHAR_UUID, RESPONSE_CHAR_UUID, bytes(message),
                                                settings.notify_timeout);
  if (out.reply && disconnect) out.disconnected = co_await client->disconnect();
  co_return out;
}

TEST(CompanionBleClient, SignsThroughTheWholeSequenceInOrder) {
  FakeBluez bluez;
  fake::LogCapture logs({"ble"});
  auto settings = fast_link();
  auto started = std::chrono::steady_clock::now();
  auto out = run(sign_once(settings, sign_message));
  ASSERT_TRUE(out.reply) << out.reply.error().message;
  ASSERT_TRUE(out.disconnected && *out.disconnected);

  // The scan ran its whole time although the phone showed up after a few milliseconds.
  EXPECT_GE(std::chrono::steady_clock::now() - started, settings.scan_duration);
  auto reply = text(*out.reply);
  ASSERT_TRUE(reply.starts_with(R"({"signature":")")) << reply;
  auto signature = reply.substr(14, reply.size() - 16);
  EXPECT_TRUE(fake::verify_signature(bluez.key_path(), zero_hash, signature));

  ASSERT_TRUE(bluez.wait_until([](const Records& r) { return !events(r, "client-left").empty(); }));
  auto records = bluez.records();
  auto client = client_of(records);
  ASSERT_FALSE(client.empty());
  // The steps, in order, all from the request's own connection.
  std::vector<std::string> order{"Adapter1.SetDiscoveryFilter", "Adapter1.StartDiscovery",
                                 "Adapter1.StopDiscovery",      "Device1.Connect",
                                 "GattCharacteristic1.StartNotify", "GattCharacteristic1.WriteValue",
                                 "GattCharacteristic1.StopNotify", "Device1.Disconnect"};
  int previous = -1;
  for (const auto& member : order) {
    int i = index_of(records, "call", member, client);
    EXPECT_GT(i, previous) << member;
    previous = i;
  }
  auto filter = calls(records, "SetDiscoveryFilter").at(0).detail;
  EXPECT_EQ(filter, "Transport=le;UUIDs=3f8c2d50-0001-4b6e-a000-7d04c5e8b913,;");
  auto write = calls(records, "WriteValue").at(0);
  EXPECT_EQ(write.path, request_path);
  EXPECT_EQ(write.detail, "type=command value=" + fake::hex(sign_message));
  EXPECT_EQ(calls(records, "StartNotify").at(0).path, response_path);
  EXPECT_EQ(calls(records, "StopNotify").at(0).path, response_path);
  // The explicit disconnect was the only one: releasing the client adds none.
  auto disconnects = calls(records, "Device1.Disconnect");
  ASSERT_EQ(disconnects.size(), 1u);
  EXPECT_EQ(disconnects[0].detail, "-");
  EXPECT_EQ(calls(records, "Device1.Connect").at(0).path, phone_path);
  for (const auto& r : records)
    if (r.kind == "call") {
      EXPECT_EQ(r.sender, client) << r.member;
    }

  EXPECT_EQ(logs.messages("ble", spdlog::level::info),
            (std::vector<std::string>{"Connected to Tavolet Android device", "Disconnected from Tavolet Android device"}));
  EXPECT_EQ(logs.count("ble", spdlog::level::info, "Connected to Tavolet Android device"), 1);

  // With ble=debug every step says it happened, in order, naming the objects.
  const std::vector<std::string> steps{
      "Adapter chosen: /org/bluez/hci0 (first of 1)",
      "Scan started on /org/bluez/hci0 for 3f8c2d50-0001-4b6e-a000-7d04c5e8b913",
      "Candidate seen: " + phone_path + " (new device)",
      "Scan stopped on /org/bluez/hci0: 1 device(s) heard, 1 offering the service",
      "Phone chosen: " + phone_path + " (first of 1 found)",
      "Connect answered: " + phone_path + " is connected (Connected=true not signalled)",
      "Services resolved on " + phone_path,
      "Characteristics found under " + phone_path + ": service0001/char0002 00002a00-0000-1000-8000-00805f9b34fb, "
          "service000a/char000b 3f8c2d50-0050-4b6e-a000-7d04c5e8b913, service000a/char000d "
          "3f8c2d50-0060-4b6e-a000-7d04c5e8b913, service000a/char000f 3f8c2d50-0070-4b6e-a000-7d04c5e8b913",
      "Connected to Tavolet Android device",
      "Notifications on for " + response_path,
      "Request written to " + request_path + " (89 bytes, without response)",
      "Reply received: ",
      "Notifications off for " + response_path,
      "Disconnect answered: " + phone_path + " is disconnected",
      "Disconnected from Tavolet Android device",
  };
  auto trail = logs.messages("ble", spdlog::level::debug);
  std::size_t at = 0;
  for (const auto& step : steps) {
    auto found = std::find_if(trail.begin() + static_cast<std::ptrdiff_t>(at), trail.end(),
                              [&](const std::string& line) { return line.starts_with(step); });
    ASSERT_NE(found, trail.end()) << "missing or out of order: " << step;
    at = static_cast<std::size_t>(found - trail.begin()) + 1;
  }
}

// The orders in which BlueZ may tell of a connection, each through two signatures in a
// row on one daemon: the phone new to it (GATT objects announced), then known to it
// (its GATT objects kept, no InterfacesAdded). The default is the usual real order:
// no Connected signal at all, ServicesResolved before the GATT InterfacesAdded.
struct ConnectionOrder {
  const char* scenario;
  bool connected_signalled;
  const char* first_gatt;  // where the first connection's InterfacesAdded went
};

TEST(CompanionBleClient, SignsWhateverTheOrderOfBluezSignals) {
  const ConnectionOrder orders[] = {
      {"sign", false, "after ServicesResolved"},
      {"connected-before-reply", true, "after ServicesResolved"},
      {"connected-after-reply", true, "after ServicesResolved"},
      {"gatt-before-resolved", false, "before ServicesResolved"},
      {"gatt-after-resolved", false, "after ServicesResolved"},
      // Remembered with its GATT objects: no InterfacesAdded on either connection.
      {"known-in-range", false, nullptr},
  };
  for (const auto& order : orders) {
    SCOPED_TRACE(order.scenario);
    // GATT signals well after ServicesResolved: only asking finds the characteristics.
    FakeBluez bluez({order.scenario, {"--gatt-delay-ms", "300"}, true});
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE("signature " + std::to_string(round));
      auto out = run(sign_once(fast_link(), sign_message));
      ASSERT_TRUE(out.reply) << out.reply.error().message;
      auto reply = text(*out.reply);
      ASSERT_TRUE(reply.starts_with(R"({"signature":")")) << reply;
      EXPECT_TRUE(fake::verify_signature(bluez.key_path(), zero_hash, reply.substr(14, reply.size() - 16)));
      ASSERT_TRUE(out.disconnected && *out.disconnected) << out.disconnected->error().message;
      ASSERT_TRUE(bluez.wait_until(
          [&](const Records& r) { return static_cast<int>(events(r, "client-left").size()) == round; }));
    }
    auto records = bluez.records();
    EXPECT_EQ(events(records, "connected").size(), 2u);
    EXPECT_EQ(events(records, "connected-signalled").size(), order.connected_signalled ? 2u : 0u);
    auto announced = events(records, "gatt-announced");
    if (order.first_gatt) {
      ASSERT_EQ(announced.size(), 1u);  // the second connection found them in place
      EXPECT_EQ(announced[0].detail, order.first_gatt);
    }
    // The scan's end invalidated the RSSI of what it heard, harmlessly.
    EXPECT_FALSE(events(records, "rssi-invalidated").empty());
  }
}

TEST(CompanionBleClient, LinkLostAfterTheConnectReplyFailsTheConnect) {
  FakeBluez bluez({"drops-after-connect", {}, true});
  fake::LogCapture logs({"ble"});
  auto out = run(sign_once(fast_link(), sign_message));
  ASSERT_FALSE(out.reply);
  EXPECT_EQ(out.reply.error().message, "Device disconnected");
  EXPECT_TRUE(logs.messages("ble", spdlog::level::info).empty());
  EXPECT_FALSE(events(bluez.records(), "link-lost").empty());
}

struct PhoneChoice {
  const char* name;
  fake::FakeBluezOptions options;
  std::string expected_device;
};

TEST(CompanionBleClient, ChoosesTheFirstAdapterAndTheFirstPhoneSeenDuringTheScan) {
  const PhoneChoice cases[] = {
      // The second phone's path sorts first, but it was seen later.
      {"two phones", {"two-phones", {}, true}, phone_path},
      // Remembered from an earlier day and advertising now: known only by its RSSI change.
      {"remembered phone in range", {"known-in-range", {}, true}, phone_path},
      // hci2 comes before hci10; the phone sits under hci2.
      {"adapters hci10 and hci2", {"sign", {"--adapters", "10,2"}, true}, "/org/bluez/hci2/dev_C4_7A_21_3B_5E_90"},
      // The session ends although the kernel refused to stop the scan as busy.
      {"StopDiscovery answered busy", {"stop-busy", {}, true}, phone_path},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBluez bluez(c.options);
    auto out = run(sign_once(fast_link(), sign_message));
    EXPECT_TRUE(out.reply) << out.reply.error().message;
    auto connects = calls(bluez.records(), "Device1.Connect");
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0].path, c.expected_device);
  }
}

struct ConnectFailure {
  const char* name;
  fake::FakeBluezOptions options;
  std::string error;
  bool scanned;
};

TEST(CompanionBleClient, ConnectFailuresCarryTheirTexts) {
  const ConnectFailure cases[] = {
      {"no adapter", {"no-adapter", {}, true}, "No Bluetooth adapter found", false},
      {"BlueZ not running", {"sign", {}, false}, "The name org.bluez was not provided by any .service files", false},
      {"remembered phone out of range", {"not-in-range", {}, true}, "Tavolet not found in BLE range", true},
      {"connection refused", {"connect-fails", {}, true}, "le-connection-abort-by-local", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBluez bluez(c.options);
    fake::LogCapture logs({"ble"});
    auto out = run(sign_once(fast_link(), sign_message));
    ASSERT_FALSE(out.reply);
    EXPECT_EQ(out.reply.error().message, c.error);
    EXPECT_TRUE(logs.messages("ble", spdlog::level::info).empty());
    auto records = bluez.records();
    EXPECT_EQ(calls(records, "StartDiscovery").size(), c.scanned ? 1u : 0u);
    if (c.scanned) {
      EXPECT_LT(index_of(records, "call", "StopDiscovery"), index_of(records, "call", "Device1.Connect") < 0
                                                                   ? static_cast<int>(records.size())
                                                                   : index_of(records, "call", "Device1.Connect"));
    }
    EXPECT_TRUE(calls(records, "Device1.Disconnect").empty());
  }
}

TEST(CompanionBleClient, UnreachableSystemBusFailsWithTheBusError) {
  const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  std::string saved = previous ? previous : "";
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tavolet-test-bus.sock", 1);
  auto out = run(sign_once(fast_link(), sign_message));
  if (previous)
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
  else
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  ASSERT_FALSE(out.reply);
  EXPECT_EQ(out.reply.error().message, "Failed to open bus (No such file or directory)");
}

TEST(CompanionBleClient, NoPhoneWhenOnlyOtherDevicesAdvertise) {
  // The headset in range does not advertise the phone's service: the scan's filter
  // keeps it out.
  FakeBluez bluez({"not-in-range", {}, true});
  auto out = run(sign_once(fast_link(), sign_message));
  ASSERT_FALSE(out.reply);
  EXPECT_EQ(out.reply.error().message, "Tavolet not found in BLE range");
  EXPECT_TRUE(events(bluez.records(), "device-found").empty());
}

struct ExchangeCase {
  const char* scenario;
  std::optional<std::string> reply;  // expected reply text, or nothing when the exchange fails
  std::string error;
  bool subscribed;
  bool unsubscribed;
  std::chrono::milliseconds notify_timeout = fast_link().notify_timeout;
};

TEST(CompanionBleClient, ExchangeOutcomes) {
  const ExchangeCase cases[] = {
      {"reject", R"({"status":"rejected"})", "", true, true},
      {"other-char-first", std::nullopt, "", true, true},  // the signature, not the other characteristic's value
      {"empty-reply", "", "", true, true},
      // The programs' own limit, then a shortened one: the text gives the limit in force.
      {"silent", std::nullopt, "BLE notification timed out after 30s", true, false, 30s},
      {"silent", std::nullopt, "BLE notification timed out after 0.5s", true, false, 500ms},
      {"no-request-char", std::nullopt, "Characteristic 3f8c2d50-0050-4b6e-a000-7d04c5e8b913 not found", false, false},
      {"no-response-char", std::nullopt, "Characteristic 3f8c2d50-0060-4b6e-a000-7d04c5e8b913 not found", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.scenario) + ", reply limit " + std::to_string(c.notify_timeout.count()) + " ms");
    FakeBluez bluez({c.scenario, {}, true});
    fake::LogCapture logs({"ble"});
    auto settings = fast_link();
    settings.notify_timeout = c.notify_timeout;
    auto out = run(sign_once(settings, sign_message));
    if (c.error.empty()) {
      ASSERT_TRUE(out.reply) << out.reply.error().message;
      if (c.reply) {
        EXPECT_EQ(text(*out.reply), *c.reply);
      } else {
        EXPECT_TRUE(text(*out.reply).starts_with(R"({"signature":"ME)")) << text(*out.reply);
      }
    } else {
      ASSERT_FALSE(out.reply);
      EXPECT_EQ(out.reply.error().message, c.error);
    }
    ASSERT_TRUE(bluez.wait_until([](const Records& r) { return !events(r, "client-left").empty(); }));
    auto records = bluez.records();
    EXPECT_EQ(calls(records, "StartNotify").size(), c.subscribed ? 1u : 0u);
    EXPECT_EQ(calls(records, "WriteValue").size(), c.subscribed ? 1u : 0u);
    EXPECT_EQ(calls(records, "StopNotify").size(), c.unsubscribed ? 1u : 0u);
    if (c.subscribed) {
      EXPECT_LT(index_of(records, "call", "StartNotify"), index_of(records, "call", "WriteValue"));
    }
  }
}

TEST(CompanionBleClient, ReplyInTwoNotificationsYieldsOnlyTheFirst) {
  FakeBluez bluez({"two-notifications", {}, true});
  auto out = run(sign_once(fast_link(), sign_message));
  ASSERT_TRUE(out.reply) << out.reply.error().message;
  ASSERT_TRUE(bluez.wait_until([](const Records& r) { return events(r, "notification").size() == 2; }));
  auto notifications = events(bluez.records(), "notification");
  EXPECT_EQ(fake::hex(*out.reply), notifications[0].detail);
  EXPECT_NE(notifications[0].detail, notifications[1].detail);
}

TEST(CompanionBleClient, StreamEndsWhenThePhoneDropsTheLink) {
  FakeBluez bluez({"silent", {}, true});
  auto settings = fast_link();
  settings.notify_timeout = 20s;
  std::thread intruder([&] {
    // Someone else disconnects the phone while the exchange waits for its reply.
    if (!bluez.wait_until([](const Records& r) { return !calls(r, "WriteValue").empty(); })) return;
    auto bus = sdbus::createSystemBusConnection();
    auto device = sdbus::createProxy(*bus, "org.bluez", phone_path);
    device->callMethod("Disconnect").onInterface("org.bluez.Device1");
  });
  auto out = run(sign_once(settings, sign_message));
  intruder.join();
  ASSERT_FALSE(out.reply);
  EXPECT_EQ(out.reply.error().message, "Notification stream ended");
  EXPECT_TRUE(calls(bluez.records(), "StopNotify").empty());
}

TEST(CompanionBleClient, ReleasedWithoutDisconnectTheLinkStillGoesDown) {
  FakeBluez bluez({"silent", {}, true});
  fake::LogCapture logs({"ble"});
  auto out = run(sign_once(fast_link(), sign_message));
  ASSERT_FALSE(out.reply);
  ASSERT_TRUE(bluez.wait_until([](const Records& r) { return !events(r, "disconnected").empty(); }));
  ASSERT_TRUE(bluez.wait_until([](const Records& r) { return !events(r, "client-left").empty(); }));
  auto records = bluez.records();
  auto client = client_of(records);
  // No disconnect was asked for: the only Disconnect is the release's own, sent
  // without waiting for a reply, and the client left the bus after it.
  auto disconnects = calls(records, "Device1.Disconnect");
  ASSERT_EQ(disconnects.size(), 1u);
  EXPECT_EQ(disconnects[0].sender, client);
  EXPECT_EQ(disconnects[0].detail, "no-reply-expected");
  EXPECT_LT(index_of(records, "call", "Device1.Disconnect"), index_of(records, "event", "client-left"));
  EXPECT_EQ(events(records, "notify-session-ended").size(), 1u);
  EXPECT_EQ(logs.count("ble", spdlog::level::info, "Disconnected from Tavolet Android device"), 0);
}

TEST(CompanionBleClient, FailedDisconnectIsReturnedAndNotLogged) {
  FakeBluez bluez({"disconnect-fails", {}, true});
  fake::LogCapture logs({"ble"});
  auto out = run(sign_once(fast_link(), sign_message));
  ASSERT_TRUE(out.reply);
  ASSERT_TRUE(out.disconnected);
  ASSERT_FALSE(*out.disconnected);
  EXPECT_EQ(out.disconnected->error().message, "Input/output error");
  EXPECT_EQ(logs.messages("ble", spdlog::level::info), std::vector<std::string>{"Connected to Tavolet Android device"});
}

// Cancels the request once the daemon has seen `member` from it; returns how the
// request ended and the daemon's records once the client has left the bus.
struct Abandoned {
  bool aborted = false;
  Records records;
};
Abandoned abandon_after(FakeBluez& bluez, std::string member, LinkSettings settings) {
  asio::io_context io;
  asio::cancellation_signal cancel;
  std::promise<bool> ended;
  asio::co_spawn(io, sign_once(settings, sign_message),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, Outcome) {
                   bool aborted = false;
                   try {
                     if (e) std::rethrow_exception(e);
                   } catch (const boost::system::system_error& error) {
                     aborted = error.code() == asio::error::operation_aborted;
                   } catch (...) {
                   }
                   ended.set_value(aborted);
                 }));
  std::thread worker([&] { io.run(); });
  bool reached = bluez.wait_until([&](const Records& r) { return !calls(r, member).empty(); });
  asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
  worker.join();
  Abandoned out;
  out.aborted = ended.get_future().get();
  EXPECT_TRUE(reached) << member;
  EXPECT_TRUE(bluez.wait_until([](const Records& r) { return !events(r, "client-left").empty(); }));
  out.records = bluez.records();
  return out;
}

TEST(CompanionBleClient, AbandonedDuringTheScanLeavesNoDiscoverySession) {
  FakeBluez bluez;
  auto settings = fast_link();
  settings.scan_duration = 30s;
  auto out = abandon_after(bluez, "StartDiscovery", settings);
  EXPECT_TRUE(out.aborted);
  EXPECT_EQ(events(out.records, "discovery-session-ended").size(), 1u);
  // Stopped as the session ends, without waiting for the answer.
  auto stops = calls(out.records, "StopDiscovery");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].detail, "no-reply-expected");
  EXPECT_LT(index_of(out.records, "call", "StopDiscovery"), index_of(out.records, "event", "client-left"));
  EXPECT_TRUE(calls(out.records, "Device1.Connect").empty());
  EXPECT_TRUE(calls(out.records, "Device1.Disconnect").empty());
}

TEST(CompanionBleClient, AbandonedWhileConnectingCancelsTheConnection) {
  FakeBluez bluez({"sign", {"--connect-delay-ms", "30000"}, true});
  auto out = abandon_after(bluez, "Device1.Connect", fast_link());
  EXPECT_TRUE(out.aborted);
  auto disconnects = calls(out.records, "Device1.Disconnect");
  ASSERT_EQ(disconnects.size(), 1u);
  EXPECT_EQ(disconnects[0].detail, "no-reply-expected");
  EXPECT_EQ(events(out.records, "connect-cancelled").size(), 1u);
  EXPECT_TRUE(events(out.records, "connected").empty());
}

TEST(CompanionBleClient, AbandonedDuringTheExchangeReleasesSessionsAndLink) {
  FakeBluez bluez({"silent", {}, true});
  auto settings = fast_link();
  settings.notify_timeout = 30s;
  auto out = abandon_after(bluez, "WriteValue", settings);
  EXPECT_TRUE(out.aborted);
  EXPECT_EQ(events(out.records, "notify-session-ended").size(), 1u);
  EXPECT_TRUE(calls(out.records, "StopNotify").empty());
  auto disconnects = calls(out.records, "Device1.Disconnect");
  ASSERT_EQ(disconnects.size(), 1u);
  EXPECT_EQ(disconnects[0].detail, "no-reply-expected");
  EXPECT_TRUE(bluez.wait_until([](const Records& r) { return !events(r, "disconnected").empty(); }));
}

TEST(CompanionBleClient, ConcurrentRequestsToOnePhoneEachGetTheirOwnReply) {
  FakeBluez bluez;
  auto message_for = [](uint8_t fill) {
    std::vector<uint8_t> hash(32, fill);
    // Standard Base64 of 32 equal bytes, built by hand to stay independent of the codec.
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string b64;
    for (std::size_t i = 0; i < hash.size(); i += 3) {
      uint32_t n = hash[i] << 16 | (i + 1 < hash.size() ? hash[i + 1] << 8 : 0) | (i + 2 < hash.size() ? hash[i + 2] : 0);
      b64 += alphabet[n >> 18 & 63];
      b64 += alphabet[n >> 12 & 63];
      b64 += i + 1 < hash.size() ? alphabet[n >> 6 & 63] : '=';
      b64 += i + 2 < hash.size() ? alphabet[n & 63] : '=';
    }
    return std::make_pair(hash, R"({"deviceId":"phone-1","hash":")" + b64 + R"(","type":"qes"})");
  };
  auto [hash_a, message_a] = message_for(0x11);
  auto [hash_b, message_b] = message_for(0x22);
  // BlueZ answers Disconnect before the link is down, and answers a Connect at once
  // while it is still up: the second request must not take that link for its own.
  struct Case {
    const char* name;
    const char* link_down_delay_ms;
    bool disconnect;
  };
  const Case cases[] = {
      {"link down just after the Disconnect reply", "0", true},
      {"link down 300 ms after the Disconnect reply", "300", true},
      {"first request released without asking for a disconnect", "300", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBluez bluez({"sign", {"--link-down-delay-ms", c.link_down_delay_ms}, true});
    asio::io_context io;
    auto a = asio::co_spawn(io, sign_once(fast_link(), message_a, c.disconnect), asio::use_future);
    auto b = asio::co_spawn(io, sign_once(fast_link(), message_b, c.disconnect), asio::use_future);
    std::thread t1([&] { io.run(); }), t2([&] { io.run(); });
    t1.join();
    t2.join();
    auto out_a = a.get(), out_b = b.get();
    ASSERT_TRUE(out_a.reply) << out_a.reply.error().message;
    ASSERT_TRUE(out_b.reply) << out_b.reply.error().message;
    auto signature = [](const std::vector<uint8_t>& reply) {
      auto t = text(reply);
      return t.substr(14, t.size() - 16);
    };
    EXPECT_TRUE(fake::verify_signature(bluez.key_path(), hash_a, signature(*out_a.reply)));
    EXPECT_TRUE(fake::verify_signature(bluez.key_path(), hash_b, signature(*out_b.reply)));
    auto records = bluez.records();
    std::vector<std::size_t> connects;
    for (std::size_t i = 0; i < records.size(); ++i)
      if (records[i].kind == "call" && records[i].member.ends_with("Device1.Connect")) connects.push_back(i);
    ASSERT_EQ(connects.size(), 2u);
    auto link_down = index_of(records, "event", "disconnected");
    ASSERT_GE(link_down, 0);
    EXPECT_LT(static_cast<std::size_t>(link_down), connects[1]) << "second Connect while the first link was up";
  }
}

// Runs `sign_once` on a thread of its own; the test acts on the daemon meanwhile.
struct Background {
  std::future<Outcome> outcome;
  std::thread thread;
  explicit Background(asio::awaitable<Outcome> task) {
    std::packaged_task<Outcome()> run_task([t = std::move(task)]() mutable { return run(std::move(t)); });
    outcome = run_task.get_future();
    thread = std::thread(std::move(run_task));
  }
  ~Background() {
    if (thread.joinable()) thread.join();
  }
  Outcome get() {
    thread.join();
    return outcome.get();
  }
};

// The phone's app is killed once it has a request: its service goes away while the
// phone is connected, and the exchange ends at once.
void app_killed_during_an_exchange(FakeBluez& bluez) {
  bluez.set_scenario("silent");
  auto settings = fast_link();
  settings.notify_timeout = 60s;
  auto writes = calls(bluez.records(), "WriteValue").size();
  auto left = events(bluez.records(), "client-left").size();
  Background exchange(sign_once(settings, sign_message));
  ASSERT_TRUE(bluez.wait_until([&](const Records& r) { return calls(r, "WriteValue").size() > writes; }));
  bluez.stop_app();
  auto cut = exchange.get();
  ASSERT_FALSE(cut.reply);
  EXPECT_EQ(cut.reply.error().message, "Notification stream ended");
  ASSERT_TRUE(bluez.wait_until([&](const Records& r) { return events(r, "client-left").size() > left; }));
  EXPECT_EQ(events(bluez.records(), "app-service-removed").size(), 1u);
  bluez.set_scenario("sign");
}

// bluetoothd 5.66 keeps a resolved device's UUIDs from its GATT cache: a phone whose app
// ended while it was connected no longer lists the service, and its adverts do not add
// it back. The app back, the phone advertising the service again is found all the same,
// bonded or not; its services are brought up to date when it connects.
TEST(CompanionBleClient, FindsThePhoneWhoseAppCameBackAfterItsServiceWentAway) {
  struct Case {
    const char* name;
    fake::FakeBluezOptions options;
  };
  const Case cases[] = {
      {"phone new to the computer", {"sign", {}, true}},
      {"bonded phone, remembered with its services", {"known-in-range", {}, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBluez bluez(c.options);
    fake::LogCapture logs({"ble"});
    ASSERT_TRUE(run(sign_once(fast_link(), sign_message)).reply);
    app_killed_during_an_exchange(bluez);
    if (::testing::Test::HasFatalFailure()) return;

    // Back, advertising the service as before.
    bluez.start_app();
    auto out = run(sign_once(fast_link(), sign_message));
    ASSERT_TRUE(out.reply) << out.reply.error().message;
    auto reply = text(*out.reply);
    ASSERT_TRUE(reply.starts_with(R"({"signature":")")) << reply;
    EXPECT_TRUE(fake::verify_signature(bluez.key_path(), zero_hash, reply.substr(14, reply.size() - 16)));
    auto records = bluez.records();
    EXPECT_EQ(calls(records, "Device1.Connect").back().path, phone_path);
    EXPECT_EQ(events(records, "app-service-added").size(), 1u);
    EXPECT_EQ(logs.count("ble", spdlog::level::debug,
                         "Candidate seen: " + phone_path +
                             " (advertising; its cached services lack the service, its advertisement offers it)"),
              1);
  }
}

// The first peripheral that a scan filtered on the service reports through advertisements()
// within 20 s.
asio::awaitable<std::vector<std::string>> first_advertisement() {
  std::vector<std::string> found;
  auto manager = co_await open_platform_manager();
  if (!manager) co_return found;
  auto adapters = co_await (*manager)->adapters();
  if (!adapters || adapters->empty()) co_return found;
  auto adapter = adapters->front();
  ScanFilter filter;
  filter.services.push_back(SERVICE_UUID);
  if (!co_await adapter->start_scan(std::move(filter))) co_return found;
  auto stream = co_await adapter->advertisements();
  if (!stream) co_return found;
  asio::steady_timer limit(co_await asio::this_coro::executor, 20s);
  auto first = co_await ((*stream)->next() || limit.async_wait(asio::use_awaitable));
  if (first.index() == 0) {
    auto& next = std::get<0>(first);
    if (next && *next) found.push_back((*next)->peripheral->name());
  }
  stream->reset();
  (void)co_await adapter->stop_scan();
  co_return found;
}

// The pairing road reads the same scan through advertisements(): a phone whose cached
// services lack the service is in it once it advertises the service during the scan.
TEST(CompanionBleClient, AdvertisementsIncludeAPhoneWhoseCachedServicesLackTheService) {
  FakeBluez bluez({"known-in-range", {}, true});
  app_killed_during_an_exchange(bluez);
  if (::testing::Test::HasFatalFailure()) return;
  bluez.start_app();
  auto found = run(first_advertisement());
  EXPECT_EQ(found, std::vector<std::string>{phone_path});
}

// Another program scanning without a service filter lets every advertisement through to
// every client: a device that never advertised the service is heard, and must not count.
TEST(CompanionBleClient, ADeviceThatNeverAdvertisedTheServiceDoesNotCountThoughHeard) {
  FakeBluez bluez({"not-in-range", {}, true});
  auto other = sdbus::createSystemBusConnection();
  auto adapter = sdbus::createProxy(*other, "org.bluez", "/org/bluez/hci0");
  adapter->callMethod("SetDiscoveryFilter")
      .onInterface("org.bluez.Adapter1")
      .withArguments(std::map<std::string, sdbus::Variant>{{"Transport", sdbus::Variant(std::string("le"))}});
  adapter->callMethod("StartDiscovery").onInterface("org.bluez.Adapter1");
  auto out = run(sign_once(fast_link(), sign_message));
  ASSERT_FALSE(out.reply);
  EXPECT_EQ(out.reply.error().message, "Tavolet not found in BLE range");
  auto records = bluez.records();
  EXPECT_EQ(events(records, "device-found").size(), 1u);  // the headset
  EXPECT_GT(events(records, "advertisement").size(), 0u);
  EXPECT_TRUE(calls(records, "Device1.Connect").empty());
}

// The kernel ends an LE discovery on its own every 10.24 s; a StopDiscovery just after
// that is answered busy, and bluetoothd then answers the next start without scanning.
TEST(CompanionBleClient, AScanAfterAStopAnsweredBusyStillHearsThePhone) {
  FakeBluez bluez({"stop-busy", {}, true});
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("signature " + std::to_string(round));
    auto out = run(sign_once(fast_link(), sign_message));
    ASSERT_TRUE(out.reply) << out.reply.error().message;
    ASSERT_TRUE(bluez.wait_until([&](const Records& r) { return static_cast<int>(events(r, "client-left").size()) == round; }));
  }
  auto records = bluez.records();
  EXPECT_EQ(events(records, "stale-discovery").size(), 3u);
  EXPECT_EQ(events(records, "stale-discovery-cleared").size(), 3u);
  // The busy stop was followed by a start and a stop of the same session, before its Connect.
  auto client = client_of(records);
  auto stops = calls(records, "Adapter1.StopDiscovery");
  ASSERT_GE(stops.size(), 2u);
  EXPECT_EQ(stops[0].outcome, "org.bluez.Error.InProgress");
  EXPECT_EQ(stops[1].outcome, "ok");
  EXPECT_EQ(stops[1].sender, client);
  EXPECT_LT(index_of(records, "event", "stale-discovery-cleared"), index_of(records, "call", "Device1.Connect", client));
}

// The adapter switched off fails the scan at once with bluetoothd's words; on again, it signs.
// bluetoothd restarted, the next request signs without anything else restarting.
TEST(CompanionBleClient, SignsAgainAfterTheAdapterIsOnAgainOrBluetoothdRestarted) {
  FakeBluez bluez;
  ASSERT_TRUE(run(sign_once(fast_link(), sign_message)).reply);
  bluez.set_powered(false);
  auto off = run(sign_once(fast_link(), sign_message));
  ASSERT_FALSE(off.reply);
  EXPECT_EQ(off.reply.error().message, "Resource Not Ready");
  auto starts = calls(bluez.records(), "StartDiscovery");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].outcome, "org.bluez.Error.NotReady");
  bluez.set_powered(true);
  auto on = run(sign_once(fast_link(), sign_message));
  EXPECT_TRUE(on.reply) << on.reply.error().message;

  bluez.restart_daemon();
  auto restarted = run(sign_once(fast_link(), sign_message));
  EXPECT_TRUE(restarted.reply) << restarted.reply.error().message;
  EXPECT_EQ(events(bluez.records(), "ready").size(), 2u);
}

// bluetoothd answers a StartDiscovery that comes while another client's start on the
// adapter is unanswered at once, and the earlier one only past the call's time limit.
TEST(CompanionBleClient, ConcurrentRequestsStartTheirScansOnOneAdapterInTurn) {
  FakeBluez bluez({"start-clash", {"--start-reply-delay-ms", "1000"}, true});
  asio::io_context io;
  auto a = asio::co_spawn(io, sign_once(fast_link(), sign_message), asio::use_future);
  auto b = asio::co_spawn(io, sign_once(fast_link(), sign_message), asio::use_future);
  std::thread t1([&] { io.run(); }), t2([&] { io.run(); });
  t1.join();
  t2.join();
  auto out_a = a.get(), out_b = b.get();
  EXPECT_TRUE(out_a.reply) << out_a.reply.error().message;
  EXPECT_TRUE(out_b.reply) << out_b.reply.error().message;
  auto records = bluez.records();
  EXPECT_TRUE(events(records, "start-answer-held").empty());
  auto starts = calls(records, "Adapter1.StartDiscovery");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_NE(starts[0].sender, starts[1].sender);
}

}  // namespace
}  // namespace tavolet::ble
