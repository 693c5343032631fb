// The pairing road against the fake BlueZ daemon's pairing phone: finding the phone
// by its tag (new, held by the stack, re-tagged), the write with response, the reply
// in pieces handed to a collector, each refusal and limit, and what an abandoned
// pairing leaves behind. A small collector stands in for the pairing protocol.
#include "core/ble/pairing_road.hpp"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>

#include "core/util/base64.hpp"
#include "harness.hpp"
#include "log_capture.hpp"

namespace tavolet::ble {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using fake::calls;
using fake::events;
using fake::FakeBluez;
using fake::index_of;
using fake::Records;

const std::string adapter_path = "/org/bluez/hci0";
const std::string phone_path = adapter_path + "/dev_C4_7A_21_3B_5E_90";
const std::string request_path = phone_path + "/service000a/char000b";
const std::string response_path = phone_path + "/service000a/char000d";

// A code's secret, the code as the phone scans it, and its tag (HMAC-SHA256 of
// "tavolet-pair-advert" under the secret, first 8 bytes, worked out on its own).
struct Code {
  Bytes secret;
  std::string text;
  Bytes tag;
};
const Code first_code{{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
                      "tavolet://pair?v=1&s=AAECAwQFBgcICQoLDA0ODw&k=q83vASNFZ4mrze8BI0VniQ&n=Test%20PC",
                      {0xae, 0xe9, 0x56, 0x24, 0x6d, 0xd8, 0xae, 0xde}};
const Code second_code{Bytes(16, 0xc3),
                       "tavolet://pair?v=1&s=w8PDw8PDw8PDw8PDw8PDww&k=q83vASNFZ4mrze8BI0VniQ&n=Test%20PC",
                       {0x8e, 0xa2, 0x81, 0x08, 0x9f, 0xbc, 0xd2, 0x1c}};

// A pair request as the desktop writes it, members in ascending order; `y` is a
// coordinate of the desktop's key, the default making it P-256's base point.
constexpr std::string_view base_point_y = "T-NC4v4af5uO5-tKfA-eFivOM1drMV7Oy7ZAaDe_UfU";
constexpr std::string_view nonce_a5 = "paWlpaWlpaWlpaWlpaWlpQ==";  // 16 bytes 0xa5
std::string request_with(std::string_view y = base_point_y, std::string_view nonce = nonce_a5,
                         std::string_view type = "pair") {
  return std::string(R"({"desktopKey":"{\"crv\":\"P-256\",\"kty\":\"EC\",)") +
         R"(\"x\":\"axfR8uEsQkf4vOblY6RA8ncDfYEt6zOg9KE5RdiYwpY\",\"y\":\")" + std::string(y) +
         R"(\"}","nonce":")" + std::string(nonce) + R"(","pcName":"Test PC","type":")" + std::string(type) + R"("})";
}
const std::string pair_request = request_with();

Bytes bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The pieces of a reply as the desktop collects them: a 4-byte header (index, count;
// big-endian), one count, no index at or above it, a repeat only with the same bytes.
struct Collector {
  std::optional<uint16_t> count;
  std::map<uint16_t, Bytes> pieces;
  std::vector<uint16_t> arrival;

  Result<bool> add(std::span<const uint8_t> notification) {
    if (notification.size() < 4) return fail("piece shorter than its header");
    uint16_t index = static_cast<uint16_t>(notification[0] << 8 | notification[1]);
    uint16_t total = static_cast<uint16_t>(notification[2] << 8 | notification[3]);
    if (count && *count != total) return fail("pieces disagree on their count");
    if (index >= total) return fail("piece index out of range");
    count = total;
    arrival.push_back(index);
    Bytes payload(notification.begin() + 4, notification.end());
    auto [at, added] = pieces.emplace(index, payload);
    if (!added && at->second != payload) return fail("piece repeated with other bytes");
    return pieces.size() == *count;
  }
  std::string text() const {
    std::string out;
    for (const auto& [index, payload] : pieces) out.append(payload.begin(), payload.end());
    return out;
  }
};

struct Pairing {
  Result<void> paired = fail("not run");
  std::shared_ptr<Collector> collector = std::make_shared<Collector>();
  std::vector<PairingStep> steps;
  std::optional<Result<void>> disconnected;
};

struct Limits {
  std::chrono::milliseconds find_within = 20s;
  std::chrono::milliseconds connect_limit = 20s;
  std::chrono::milliseconds reply_limit = 20s;
};

// The road, then (when it succeeded) `before_disconnect` and the caller's disconnect.
asio::awaitable<Pairing> pair_once(Limits limits, Bytes tag = first_code.tag,
                                   std::function<void()> before_disconnect = {},
                                   std::string request = pair_request) {
  Pairing out;
  PairingRoad road;
  road.tag = std::move(tag);
  road.request = bytes(request);
  road.take_piece = [collector = out.collector](std::span<const uint8_t> piece) { return collector->add(piece); };
  road.on_step = [&out](PairingStep step) { out.steps.push_back(step); };
  road.find_until = std::chrono::steady_clock::now() + limits.find_within;
  road.connect_limit = limits.connect_limit;
  road.reply_limit = limits.reply_limit;
  auto client = co_await run_pairing_road(std::move(road));
  if (!client) {
    out.paired = std::unexpected(client.error());
    co_return out;
  }
  out.paired = {};
  if (before_disconnect) before_disconnect();
  out.disconnected = co_await client->disconnect();
  co_return out;
}

template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(task), asio::use_future);
  std::thread a([&] { io.run(); }), b([&] { io.run(); });
  a.join();
  b.join();
  return result.get();
}

void show_code(const FakeBluez& bluez, const Code& code, std::size_t scanned_before = 0) {
  bluez.write_pair_code(code.text);
  ASSERT_TRUE(bluez.wait_until([&](const Records& r) { return events(r, "code-scanned").size() > scanned_before; }));
  EXPECT_EQ(events(bluez.records(), "code-scanned").back().detail, fake::hex(code.tag));
}

std::string client_of(const Records& records) {
  auto i = index_of(records, "call", "Adapter1.StartDiscovery");
  return i < 0 ? std::string() : records[i].sender;
}

// A member of the flat JSON reply (its strings hold no escapes).
std::string member(const std::string& reply, const std::string& name) {
  auto key = "\"" + name + "\":\"";
  auto start = reply.find(key);
  if (start == std::string::npos) return {};
  start += key.size();
  return reply.substr(start, reply.find('"', start) - start);
}

// What the phone's reply proves, checked here from the protocol alone.
struct ReplyChecks {
  bool mac = false;
  bool proof = false;
  std::string common_name;
};
ReplyChecks check_reply(const std::string& reply, const Bytes& secret, const std::string& key_path) {
  ReplyChecks out;
  auto der = base64::decode_standard(member(reply, "certificate"));
  auto mac = base64::decode_standard(member(reply, "mac"));
  if (!der || !mac) return out;
  auto device_id = member(reply, "deviceId");
  Bytes transcript = bytes(pair_request);
  transcript.push_back(0);
  transcript.insert(transcript.end(), device_id.begin(), device_id.end());
  transcript.push_back(0);
  transcript.insert(transcript.end(), der->begin(), der->end());
  Bytes digest(32), expected(32);
  unsigned int length = 0;
  EVP_Digest(transcript.data(), transcript.size(), digest.data(), &length, EVP_sha256(), nullptr);
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), digest.data(), digest.size(), expected.data(),
       &length);
  out.mac = *mac == expected;
  out.proof = fake::verify_signature(key_path, digest, member(reply, "proof"));
  const unsigned char* cursor = der->data();
  if (X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der->size()))) {
    char name[128] = {};
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name, sizeof name) > 0)
      out.common_name = name;
    X509_free(certificate);
  }
  return out;
}

TEST(PairingRoad, PairsThroughTheWholeSequenceAndLeavesTheDisconnectToTheCaller) {
  FakeBluez bluez({"pair", {"--cn", "Zoë's Phone", "--device-id", "phone-42"}, true, true});
  fake::LogCapture logs({"ble"});
  show_code(bluez, first_code);
  Records at_return;
  auto out = run(pair_once({}, first_code.tag, [&] { at_return = bluez.records(); }));
  ASSERT_TRUE(out.paired) << out.paired.error().message;
  EXPECT_EQ(out.steps, (std::vector<PairingStep>{PairingStep::waiting_for_phone, PairingStep::connecting,
                                                 PairingStep::waiting_for_confirmation}));

  // The reply the phone sent, whole, and what it proves.
  auto records = at_return;
  auto sent = events(records, "pair-reply");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(out.collector->text(), sent[0].detail);
  auto checks = check_reply(out.collector->text(), first_code.secret, bluez.key_path());
  EXPECT_TRUE(checks.mac);
  EXPECT_TRUE(checks.proof);
  EXPECT_EQ(checks.common_name, "Zoë's Phone");
  EXPECT_EQ(member(out.collector->text(), "deviceId"), "phone-42");
  EXPECT_EQ(events(records, "pair-request").at(0).detail, "ok");

  // The steps, in order, from the road's own connection; the scan stopped before the Connect.
  auto client = client_of(records);
  ASSERT_FALSE(client.empty());
  int previous = -1;
  for (const char* step : {"Adapter1.SetDiscoveryFilter", "Adapter1.StartDiscovery", "Adapter1.StopDiscovery",
                           "Device1.Connect", "GattCharacteristic1.StartNotify", "GattCharacteristic1.WriteValue",
                           "GattCharacteristic1.StopNotify"}) {
    int i = index_of(records, "call", step, client);
    EXPECT_GT(i, previous) << step;
    previous = i;
  }
  EXPECT_EQ(calls(records, "SetDiscoveryFilter").at(0).detail, "Transport=le;UUIDs=3f8c2d50-0001-4b6e-a000-7d04c5e8b913,;");
  EXPECT_EQ(calls(records, "StopDiscovery").at(0).detail, "-");  // awaited
  auto write = calls(records, "WriteValue").at(0);
  EXPECT_EQ(write.path, request_path);
  EXPECT_EQ(write.detail, "type=request value=" + fake::hex(pair_request));
  EXPECT_EQ(calls(records, "StartNotify").at(0).path, response_path);
  EXPECT_EQ(calls(records, "StopNotify").at(0).path, response_path);
  // The phone is still connected: the caller disconnects it.
  EXPECT_TRUE(calls(records, "Device1.Disconnect").empty());
  EXPECT_TRUE(events(records, "disconnected").empty());

  ASSERT_TRUE(out.disconnected && *out.disconnected);
  ASSERT_TRUE(bluez.wait_until([](const Records& r) { return !events(r, "client-left").empty(); }));
  records = bluez.records();
  auto disconnects = calls(records, "Device1.Disconnect");
  ASSERT_EQ(disconnects.size(), 1u);
  EXPECT_EQ(disconnects[0].detail, "-");
  EXPECT_EQ(calls(records, "StopDiscovery").size(), 1u);
  EXPECT_TRUE(events(records, "notify-session-ended").empty());

  // With ble=debug every step says it happened, in order, naming the objects.
  auto pieces = events(records, "pieces-sent").at(0).detail;
  auto piece_count = std::count(pieces.begin(), pieces.end(), ',') + 1;
  EXPECT_GE(piece_count, 2) << "the default piece size cuts the reply";
  const std::vector<std::string> steps{
      "Adapter chosen: /org/bluez/hci0 (first of 1)",
      "Scan started on /org/bluez/hci0 for 3f8c2d50-0001-4b6e-a000-7d04c5e8b913",
      "Devices held on /org/bluez/hci0 when the scan started: 0",
      "Waiting for a phone with the pairing tag aee956246dd8aede",
      "Phone to pair seen: " + phone_path,
      "Scan stopped on /org/bluez/hci0",
      "Connect answered: " + phone_path + " is connected",
      "Services resolved on " + phone_path,
      "Characteristics found under " + phone_path,
      "Connected to Tavolet Android device",
      "Notifications on for " + response_path,
      "Request written to " + request_path + " (" + std::to_string(pair_request.size()) + " bytes, with response)",
      "Reply piece received: ",
      "Reply complete after " + std::to_string(piece_count) + " notification(s)",
      "Notifications off for " + response_path,
      "Disconnect answered: " + phone_path + " is disconnected",
  };
  auto trail = logs.messages("ble", spdlog::level::debug);
  std::size_t at = 0;
  for (const auto& step : steps) {
    auto found = std::find_if(trail.begin() + static_cast<std::ptrdiff_t>(at), trail.end(),
                              [&](const std::string& line) { return line.starts_with(step); });
    ASSERT_NE(found, trail.end()) << "missing or out of order: " << step;
    at = static_cast<std::size_t>(found - trail.begin()) + 1;
  }
  for (const auto& line : trail) EXPECT_EQ(line.find("AAECAwQFBgcICQoLDA0ODw"), std::string::npos) << line;
}

struct RoadCase {
  const char* name;
  fake::FakeBluezOptions options;
  std::string error;  // empty: the road pairs
  std::size_t steps;  // how many steps were reported
  Limits limits = {};
  bool scan_code = true;
  // For a road that pairs: what the collected reply proves (nullopt: not a pair reply).
  std::optional<ReplyChecks> proves = ReplyChecks{true, true, "Fake Phone"};
  std::optional<std::string> reply_text = std::nullopt;
  bool written = true;    // the request reached the phone
  bool connected = true;  // a Connect was made (always to the phone with the tag)
  bool scanned = true;    // discovery started (and was stopped once)
};

TEST(PairingRoad, OutcomesAsThePhoneAnswers) {
  const std::string no_answer_1s = "The phone did not answer within 1 s";
  const RoadCase cases[] = {
      {"in order", {"pair", {}}, "", 3},
      {"out of order, as over several bearers", {"pair-out-of-order", {"--piece-size", "100"}}, "", 3},
      {"phone held by the stack with the tag, no signal", {"pair-known", {}}, "", 3},
      {"another code's tag and an untagged phone heard first", {"pair-other-tag", {}}, "", 3},
      {"declined", {"pair-declined", {}}, "", 3, {}, true, std::nullopt, R"({"error":"Declined on the phone","type":"pair"})"},
      {"mac under another secret (the road does not judge)", {"pair-bad-mac", {}}, "", 3, {}, true,
       ReplyChecks{false, true, "Fake Phone"}},
      {"proof over another digest (the road does not judge)", {"pair-bad-proof", {}}, "", 3, {}, true,
       ReplyChecks{true, false, "Fake Phone"}},
      {"a second count", {"pair-second-count", {}}, "pieces disagree on their count", 3},
      {"a clashing repeat", {"pair-clashing-repeat", {}}, "piece repeated with other bytes", 3},
      {"a missing piece", {"pair-missing-piece", {}}, no_answer_1s, 3, {20s, 20s, 1s}},
      {"silent phone", {"pair-silent", {}}, "The phone did not answer within 0.5 s", 3, {20s, 20s, 500ms}},
      {"link lost mid-reply", {"pair-drops", {}}, "The phone went away before its reply was complete", 3},
      {"connection refused", {"connect-fails", {}, true, true}, "Cannot connect to the phone: le-connection-abort-by-local",
       2, {}, true, std::nullopt, std::nullopt, false},
      // Connect was asked for, and is cancelled as the road lets go of the link.
      {"no connection within the limit", {"pair", {"--connect-delay-ms", "30000"}},
       "Cannot connect to the phone: no connection within 0.3 s", 2, {20s, 300ms, 20s}, true, std::nullopt,
       std::nullopt, false},
      {"no request characteristic", {"no-request-char", {}, true, true},
       "Characteristic 3f8c2d50-0050-4b6e-a000-7d04c5e8b913 not found", 2, {}, true, std::nullopt, std::nullopt, false},
      {"code expired, no phone scanned it", {"pair", {}}, "The pairing code expired before a phone used it", 1,
       {300ms, 20s, 20s}, false, std::nullopt, std::nullopt, false, false},
      {"no adapter", {"no-adapter", {}, true, true}, "No Bluetooth adapter found", 0, {}, false, std::nullopt,
       std::nullopt, false, false, false},
      {"adapter switched off", {"powered-off", {}, true, true},
       "Bluetooth cannot scan (is it switched on?): Resource Not Ready", 0, {}, false, std::nullopt, std::nullopt,
       false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBluez bluez(c.options);
    fake::LogCapture logs({"ble"});
    if (c.scan_code) show_code(bluez, first_code);
    auto out = run(pair_once(c.limits));
    if (c.error.empty()) {
      ASSERT_TRUE(out.paired) << out.paired.error().message;
      ASSERT_TRUE(out.disconnected && *out.disconnected);
    } else {
      ASSERT_FALSE(out.paired);
      EXPECT_EQ(out.paired.error().message, c.error);
    }
    EXPECT_EQ(out.steps.size(), c.steps);
    ASSERT_TRUE(bluez.wait_until([](const Records& r) { return !events(r, "client-left").empty(); }));
    auto records = bluez.records();

    if (c.error.empty()) {
      auto sent = events(records, "pair-reply");
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(out.collector->text(), sent[0].detail);
      if (c.reply_text) {
        EXPECT_EQ(out.collector->text(), *c.reply_text);
      }
      if (c.proves) {
        auto checks = check_reply(out.collector->text(), first_code.secret, bluez.key_path());
        EXPECT_EQ(checks.mac, c.proves->mac);
        EXPECT_EQ(checks.proof, c.proves->proof);
        EXPECT_EQ(checks.common_name, c.proves->common_name);
      }
      // Handed over one by one in the order they came.
      auto order = events(records, "pieces-sent").at(0).detail;
      std::string arrival;
      for (auto index : out.collector->arrival) arrival += (arrival.empty() ? "" : ",") + std::to_string(index);
      EXPECT_EQ(arrival, order);
      if (c.options.scenario == "pair-out-of-order") {
        EXPECT_TRUE(order.starts_with("1,0,4,3,2,5")) << order;
      }
    }

    // Only ever the tagged phone; the scan stopped before it; the request written as a write request.
    auto connects = calls(records, "Device1.Connect");
    EXPECT_EQ(connects.size(), c.connected ? 1u : 0u);
    for (const auto& connect : connects) EXPECT_EQ(connect.path, phone_path);
    if (c.connected) {
      EXPECT_LT(index_of(records, "call", "StopDiscovery"), index_of(records, "call", "Device1.Connect"));
    }
    auto writes = calls(records, "WriteValue");
    ASSERT_EQ(writes.size(), c.written ? 1u : 0u);
    if (c.written) {
      EXPECT_EQ(writes[0].detail, "type=request value=" + fake::hex(pair_request));
      EXPECT_LT(index_of(records, "call", "StartNotify"), index_of(records, "call", "WriteValue"));
    }
    // A scan was stopped once, its reply awaited; nothing of the session is left.
    auto stops = calls(records, "StopDiscovery");
    ASSERT_EQ(stops.size(), c.scanned ? 1u : 0u);
    if (c.scanned) {
      EXPECT_EQ(stops[0].detail, "-");
    }
    EXPECT_EQ(events(records, "discovery-session-ended").size(), c.scanned ? 1u : 0u);
    if (c.connected && !c.error.empty() && c.options.scenario != "connect-fails") {
      // The road failed on a link it opened: releasing it disconnects the phone.
      auto disconnects = calls(records, "Device1.Disconnect");
      ASSERT_EQ(disconnects.size(), 1u);
      EXPECT_EQ(disconnects[0].detail, "no-reply-expected");
    }
    if (c.options.scenario == "pair-known") {
      // BlueZ said nothing of the phone while the road scanned: the listing found it.
      auto scan = index_of(records, "call", "StartDiscovery");
      for (std::size_t i = static_cast<std::size_t>(scan); i < records.size(); ++i)
        EXPECT_FALSE(records[i].path == phone_path &&
                     (records[i].member == "device-found" || records[i].member == "advertisement" ||
                      records[i].member == "service-data-changed"))
            << records[i].member;
    }
    if (c.options.scenario == "pair-other-tag") {
      auto trail = logs.messages("ble", spdlog::level::debug);
      auto logged = [&](const std::string& line) { return std::find(trail.begin(), trail.end(), line) != trail.end(); };
      EXPECT_TRUE(logged("Not the phone to pair: /org/bluez/hci0/dev_1A_2B_3C_4D_5E_6F (another tag)"));
      EXPECT_TRUE(logged("Not the phone to pair: /org/bluez/hci0/dev_2B_3C_4D_5E_6F_70 (no pairing tag)"));
      auto found = [&](const std::string& path) {
        for (std::size_t i = 0; i < records.size(); ++i)
          if (records[i].member == "device-found" && records[i].path == path) return static_cast<int>(i);
        return -1;
      };
      ASSERT_GE(found("/org/bluez/hci0/dev_1A_2B_3C_4D_5E_6F"), 0);
      ASSERT_GE(found("/org/bluez/hci0/dev_2B_3C_4D_5E_6F_70"), 0);
      EXPECT_LT(found("/org/bluez/hci0/dev_1A_2B_3C_4D_5E_6F"), found(phone_path)) << "heard first";
      EXPECT_LT(found("/org/bluez/hci0/dev_2B_3C_4D_5E_6F_70"), found(phone_path)) << "heard first";
    }
  }
}

TEST(PairingRoad, PairsAgainWithANewCodeOnAPhoneTheStackHolds) {
  FakeBluez bluez({"pair", {}});
  fake::LogCapture logs({"ble"});
  show_code(bluez, first_code);
  auto first = run(pair_once({}));
  ASSERT_TRUE(first.paired) << first.paired.error().message;
  ASSERT_TRUE(bluez.wait_until([](const Records& r) { return !events(r, "client-left").empty(); }));

  // The phone now shows a new code's tag; BlueZ holds it with the old one when the scan starts.
  show_code(bluez, second_code, 1);
  auto second = run(pair_once({}, second_code.tag));
  ASSERT_TRUE(second.paired) << second.paired.error().message;
  auto records = bluez.records();
  auto changed = events(records, "service-data-changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].path, phone_path);
  EXPECT_EQ(calls(records, "Device1.Connect").size(), 2u);
  auto checks = check_reply(second.collector->text(), second_code.secret, bluez.key_path());
  EXPECT_TRUE(checks.mac);
  EXPECT_TRUE(checks.proof);
}

// The fake phone checks a request as the phone app would: whatever is wrong with it is
// answered with an error reply, and said in its record.
TEST(PairingRoad, FakePhoneDeclinesMalformedRequests) {
  struct Malformed {
    const char* name;
    std::string request;
    std::string fault;
  };
  std::string reordered = pair_request;
  auto nonce_at = reordered.find(R"(,"nonce")");
  auto nonce_member = reordered.substr(nonce_at + 1, reordered.find(R"(,"pcName")") - nonce_at - 1);
  reordered.erase(nonce_at, nonce_member.size() + 1);
  reordered.insert(1, nonce_member + ",");
  const Malformed cases[] = {
      {"members out of order", reordered, "members nonce,desktopKey,pcName,type"},
      {"a nonce of 15 bytes", request_with(base_point_y, "paWlpaWlpaWlpaWlpaWl"), "nonce is not 16 bytes of standard Base64"},
      {"a key off the curve", request_with("U-NC4v4af5uO5-tKfA-eFivOM1drMV7Oy7ZAaDe_UfU"),
       "desktopKey is not a point of P-256"},
      {"a padded coordinate", request_with("T-NC4v4af5uO5-tKfA-eFivOM1drMV7Oy7ZAaDe_UfU="),
       "desktopKey's coordinates are not 32 bytes of base64url"},
      {"another type", request_with(base_point_y, nonce_a5, "sign"), "type sign"},
      {"spaces between members", std::string(pair_request).insert(1, " "), "not a compact JSON object of strings"},
  };
  FakeBluez bluez({"pair", {}});
  show_code(bluez, first_code);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = run(pair_once({}, first_code.tag, {}, c.request));
    ASSERT_TRUE(out.paired) << out.paired.error().message;
    EXPECT_EQ(out.collector->text(), R"({"error":"Invalid pairing request: )" + c.fault + R"(","type":"pair"})");
    EXPECT_EQ(events(bluez.records(), "pair-request").back().detail, c.fault);
  }
}

// Cancels the road once the daemon has seen `member` from it; returns whether it ended
// aborted, with the daemon's records once the road's connection has left the bus.
struct Abandoned {
  bool aborted = false;
  Records records;
};
Abandoned abandon_after(FakeBluez& bluez, std::string member) {
  asio::io_context io;
  asio::cancellation_signal cancel;
  std::promise<bool> ended;
  asio::co_spawn(io, pair_once({}), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, Pairing) {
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

struct CancelCase {
  const char* name;
  const char* scenario;
  bool scan_code;
  const char* cancelled_after;
  bool scanning;  // the scan still ran when the road was cancelled
};

TEST(PairingRoad, CancelledRoadStopsItsScanAndLeavesNothing) {
  const CancelCase cases[] = {
      {"waiting for the phone", "pair", false, "StartDiscovery", true},
      {"waiting for the reply", "pair-silent", true, "WriteValue", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBluez bluez({c.scenario, {}});
    if (c.scan_code) show_code(bluez, first_code);
    auto out = abandon_after(bluez, c.cancelled_after);
    EXPECT_TRUE(out.aborted);
    auto client = client_of(out.records);
    auto stops = calls(out.records, "StopDiscovery");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].sender, client);
    // A running scan is stopped as the session ends, without waiting for the answer.
    EXPECT_EQ(stops[0].detail, c.scanning ? "no-reply-expected" : "-");
    EXPECT_LT(index_of(out.records, "call", "StopDiscovery"), index_of(out.records, "event", "client-left"));
    auto ended = events(out.records, "discovery-session-ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].detail, "StopDiscovery");
    if (c.scanning) {
      EXPECT_TRUE(calls(out.records, "Device1.Connect").empty());
      EXPECT_TRUE(calls(out.records, "Device1.Disconnect").empty());
    } else {
      auto disconnects = calls(out.records, "Device1.Disconnect");
      ASSERT_EQ(disconnects.size(), 1u);
      EXPECT_EQ(disconnects[0].detail, "no-reply-expected");
      EXPECT_EQ(events(out.records, "notify-session-ended").size(), 1u);
      EXPECT_TRUE(calls(out.records, "StopNotify").empty());
    }
  }
}

TEST(PairingRoad, UnreachableSystemBusSaysBluetoothIsNotAvailable) {
  const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const std::string saved = previous ? previous : "";
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tavolet-test-bus.sock", 1);
  auto out = run(pair_once({}));
  if (previous)
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
  else
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  ASSERT_FALSE(out.paired);
  EXPECT_EQ(out.paired.error().message, "Bluetooth is not available: Failed to open bus (No such file or directory)");
  EXPECT_TRUE(out.steps.empty());
}

}  // namespace
}  // namespace tavolet::ble
