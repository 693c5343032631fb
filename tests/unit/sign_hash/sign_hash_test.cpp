// POST /csc/v2/signatures/signHash end to end: HTTP in, Bluetooth LE (the fake
// BlueZ daemon and its phone) out, the reply and the log lines back.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include "core/ble/central.hpp"
#include "core/csc/server.hpp"
#include "harness.hpp"
#include "log_capture.hpp"
#include "notifications_harness.hpp"
#include "tests/support/certificates.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/test_server.hpp"

namespace tavolet {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using fake::calls;
using fake::events;
using fake::index_of;
using fake::FakeBluez;
using fake::FakeBluezOptions;
using fake::Records;
using testing::HttpConnection;
using testing::HttpResponse;

// 32 bytes are ten groups of three with two left over: 43 characters, and one "=" in the padded
// form. The signature checks below take this hash as 32 zero bytes.
const std::string zero_hash_standard = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
const std::string zero_hash_url = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
const std::string message_89_bytes =
    R"({"deviceId":"phone-1","hash":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","type":"qes"})";

// Items are put between quotes without escaping, so they must not hold a quote or a backslash. No
// items give "[]", which is how the empty hash list is sent.
std::string json_string_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ",\"" : "\"") + items[i] + "\"";
  return out + "]";
}

// The bridge with a short scan and reply time, serving one paired phone (by default
// with bytes that are not a certificate, so that any signature passes unchecked).
struct Bridge {
  explicit Bridge(std::chrono::milliseconds scan = 1s, std::chrono::milliseconds notify = 3s)
      : Bridge(testing::make_state({"phone-1"}), scan, notify) {}
  explicit Bridge(CscState paired, std::chrono::milliseconds scan = 1s, std::chrono::milliseconds notify = 3s)
      : state(std::move(paired)) {
    ApiSettings settings;
    // The server gets these limits once, when it is built; a test that needs other times builds
    // another Bridge.
    settings.link.scan_duration = scan;
    settings.link.notify_timeout = notify;
    server = std::make_unique<testing::TestServer>(state, settings);
  }
  // Issued by the manager in the same state the server was given, so the server accepts it. It
  // runs on the system clock, and value() throws if issuing fails.
  std::string sad() const { return state.sad->issue("phone-1").value(); }
  std::string body(const std::vector<std::string>& hashes, std::optional<std::string> sad_text = std::nullopt) const {
    // The token is issued even when sad_text is given, because the argument of value_or is
    // evaluated first. credentialID is the identifier the token was issued for; the two have to
    // agree.
    return R"({"credentialID":"phone-1","SAD":")" + sad_text.value_or(sad()) + R"(","hash":)" +
           json_string_list(hashes) + R"(,"hashAlgo":"2.16.840.1.101.3.4.2.1"})";
  }
  std::string request(const std::string& body) const {
    return testing::make_request("POST", "/csc/v2/signatures/signHash", server->port(), body,
                                 {"Content-Type: application/json"});
  }
  std::optional<HttpResponse> sign(const std::vector<std::string>& hashes,
                                   std::optional<std::string> sad_text = std::nullopt) const {
    // Opens a connection for this one request and waits for the answer. Tests that act while a
    // request is under way use HttpConnection with request() and body() instead.
    return testing::round_trip(server->port(), request(body(hashes, sad_text)));
  }

  CscState state;
  // Declared after state and so destroyed before it: the server is gone by the time the state
  // goes.
  std::unique_ptr<testing::TestServer> server;
};

// The body of a 200 reply: {"signatures":["<signature>"]}, or nothing.
std::optional<std::string> only_signature(const HttpResponse& reply) {
  const std::string head = R"({"signatures":[")", tail = R"("]})";
  // Anything but the exact compact form gives nothing, so white space or another field in the
  // reply fails the calling test.
  if (reply.status != 200 || !reply.body.starts_with(head) || !reply.body.ends_with(tail)) return std::nullopt;
  return reply.body.substr(head.size(), reply.body.size() - head.size() - tail.size());
}

struct Case {
  const char* name;
  FakeBluezOptions bluez;
  std::vector<std::string> hashes;
  bool valid_sad;
  int status;
  std::string log;  // the one error line on "csc", or empty for none
  bool reaches_phone;
};

TEST(SignHash, AnswersEveryOutcomeWithItsStatusAndLogLine) {
  // The message gives the reply limit in force: the bridge's 3 s (the programs'
  // own 30 s outlasts the test client's read deadline; unit_ble checks that text).
  const std::string timed_out = "BLE sign request failed: BLE notification timed out after 3s";
  // The status tells how far a request came: 401 and 400 before Bluetooth is touched, 503 when no
  // link to the phone came about, 500 when the exchange over the link failed, 403 when the phone
  // refused. Replies that arrive but cannot be used give 500 without an error line. A refusal is
  // recognised only in its exact letter case, hence the 200 for the row that differs in it.
  const Case cases[] = {
      {"invalid SAD is checked before the empty hash list", {}, {}, false, 401, "", false},
      {"empty hash list", {}, {}, true, 400, "", false},
      {"neither encoding", {}, {"AAAA*AAA"}, true, 400, "", false},
      {"base64url with padding", {}, {"-_-_-A=="}, true, 400, "", false},
      {"no adapter", {"no-adapter", {}, true}, {zero_hash_url}, true, 503,
       "BLE connect failed: No Bluetooth adapter found", false},
      {"BlueZ not running", {"sign", {}, false}, {zero_hash_url}, true, 503,
       "BLE connect failed: The name org.bluez was not provided by any .service files", false},
      {"phone not in range", {"not-in-range", {}, true}, {zero_hash_url}, true, 503,
       "BLE connect failed: Tavolet not found in BLE range", false},
      {"connection refused", {"connect-fails", {}, true}, {zero_hash_url}, true, 503,
       "BLE connect failed: le-connection-abort-by-local", false},
      {"no request characteristic", {"no-request-char", {}, true}, {zero_hash_url}, true, 500,
       "BLE sign request failed: Characteristic 3f8c2d50-0050-4b6e-a000-7d04c5e8b913 not found", false},
      {"no response characteristic", {"no-response-char", {}, true}, {zero_hash_url}, true, 500,
       "BLE sign request failed: Characteristic 3f8c2d50-0060-4b6e-a000-7d04c5e8b913 not found", false},
      {"phone never answers", {"silent", {}, true}, {zero_hash_url}, true, 500, timed_out, true},
      {"reply is not JSON", {"non-json", {}, true}, {zero_hash_url}, true, 500, "", true},
      {"empty reply", {"empty-reply", {}, true}, {zero_hash_url}, true, 500, "", true},
      {"reply in two notifications", {"two-notifications", {}, true}, {zero_hash_url}, true, 500, "", true},
      {"signature is a number", {"number-signature", {}, true}, {zero_hash_url}, true, 500, "", true},
      {"signature is null", {"null-signature", {}, true}, {zero_hash_url}, true, 500, "", true},
      {"reply is an array", {"array", {}, true}, {zero_hash_url}, true, 500, "", true},
      {"phone rejects", {"reject", {}, true}, {zero_hash_url}, true, 403, "", true},
      {"rejected with a signature", {"reject-with-signature", {}, true}, {zero_hash_url}, true, 403, "", true},
      {"status differs in letter case", {"capital-rejected", {}, true}, {zero_hash_url}, true, 200, "", true},
      {"another characteristic notifies first", {"other-char-first", {}, true}, {zero_hash_url}, true, 200, "", true},
      {"failed disconnect is ignored", {"disconnect-fails", {}, true}, {zero_hash_url}, true, 200, "", true},
      {"phone signs", {}, {zero_hash_standard}, true, 200, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake daemon is made before the bridge and, as locals go in reverse order, outlives it,
    // so the bridge has a daemon to talk to until it ends.
    FakeBluez bluez(c.bluez);
    Bridge bridge;
    fake::LogCapture logs({"csc", "ble"});
    auto reply = c.valid_sad ? bridge.sign(c.hashes) : bridge.sign(c.hashes, "not-a-token");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    std::vector<std::string> errors;
    for (const auto& line : logs.lines())
      if (line.level == spdlog::level::err) errors.push_back(line.component + ": " + line.message);
    // front() is evaluated only when the check fails, which means that there is an error to show;
    // an empty list does not reach it.
    if (c.log.empty())
      EXPECT_TRUE(errors.empty()) << errors.front();
    else
      EXPECT_EQ(errors, std::vector<std::string>{"csc: " + c.log});

    auto records = bluez.records();
    // Exactly one write for a request that reached the phone also rules out a silent second
    // attempt after a bad answer or a timeout.
    EXPECT_EQ(calls(records, "WriteValue").size(), c.reaches_phone ? 1u : 0u);
    // Bad tokens and hashes must be refused without the daemon being asked for its objects or for
    // a scan.
    if (c.status == 400 || c.status == 401) {
      EXPECT_TRUE(calls(records, "GetManagedObjects").empty() && calls(records, "StartDiscovery").empty());
    }
    if (c.status == 200) {
      EXPECT_EQ(reply->header("Content-Type"), "application/json");
      ASSERT_TRUE(reply->body.starts_with(R"({"signatures":[")")) << reply->body;
      // The text before the signature has 16 characters and the text after it 3, so 19 come off
      // the length.
      auto signature = reply->body.substr(16, reply->body.size() - 19);
      EXPECT_EQ(reply->body, R"({"signatures":[")" + signature + R"("]})");
      // Other scenarios that end in 200 are not held to the phone's key here; for these two the
      // signature must verify over the 32 zero bytes.
      if (c.bluez.scenario == "sign" || c.bluez.scenario == "disconnect-fails") {
        EXPECT_TRUE(fake::verify_signature(bluez.key_path(), std::vector<uint8_t>(32, 0), signature));
      }
    } else {
      // A failure carries its status alone, with neither a body nor a content type; the reason
      // goes to the log.
      EXPECT_TRUE(reply->body.empty()) << reply->body;
      EXPECT_FALSE(reply->header("Content-Type"));
    }
  }
}

TEST(SignHash, FailedExchangeReleasesTheLinkWithoutAskingForADisconnect) {
  // The phone takes the request and stays silent, so the exchange ends when the bridge's default
  // limit of 3 s runs out.
  FakeBluez bluez({"silent", {}, true});
  Bridge bridge;
  fake::LogCapture logs({"csc", "ble"});
  auto reply = bridge.sign({zero_hash_url});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  // The answer may be in hand before the link is down, so the records are read only after this
  // event.
  ASSERT_TRUE(bluez.wait_until([](const Records& r) { return !events(r, "disconnected").empty(); }));
  auto records = bluez.records();
  EXPECT_TRUE(calls(records, "StopNotify").empty());
  auto disconnects = calls(records, "Device1.Disconnect");
  ASSERT_EQ(disconnects.size(), 1u);
  EXPECT_EQ(disconnects[0].detail, "no-reply-expected");  // the release's own, not a disconnect call
  // The connection is logged but its end is not: that line belongs to a disconnect call that is
  // made and answered, which does not happen after a failed exchange.
  EXPECT_EQ(logs.count("ble", spdlog::level::info, "Disconnected from Tavolet Android device"), 0);
  EXPECT_EQ(logs.count("ble", spdlog::level::info, "Connected to Tavolet Android device"), 1);
}

TEST(SignHash, PhoneReceivesTheCompactMessageWithPaddedStandardBase64) {
  struct Encoding {
    const char* name;
    std::vector<std::string> hashes;
    std::string message;
  };
  // The hash is decoded and encoded again, so both spellings reach the phone as one. "-_8" stands
  // for the two bytes fb ff, which are "+/8=" in padded standard form. The three-hash row expects
  // the same message as a single hash, and an empty hash is passed on as an empty text.
  const Encoding cases[] = {
      {"base64url without padding", {zero_hash_url}, message_89_bytes},
      {"padded standard base64", {zero_hash_standard}, message_89_bytes},
      {"only the first of three hashes", {zero_hash_standard, "//79", "AQID"}, message_89_bytes},
      {"an empty hash", {""}, R"({"deviceId":"phone-1","hash":"","type":"qes"})"},
      {"alphabet-specific symbols", {"-_8"}, R"({"deviceId":"phone-1","hash":"+/8=","type":"qes"})"},
  };
  // Pins the length of the literal itself, so that an edit to it is noticed apart from what the
  // bridge sends.
  ASSERT_EQ(message_89_bytes.size(), 89u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBluez bluez;
    Bridge bridge;
    auto reply = bridge.sign(c.hashes);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    auto writes = calls(bluez.records(), "WriteValue");
    ASSERT_EQ(writes.size(), 1u);
    // Compares every byte, so a space or another field order in the JSON fails. BlueZ's "command"
    // type is a write without a response: the phone's answer comes as a notification.
    EXPECT_EQ(writes[0].detail, "type=command value=" + fake::hex(c.message));
    // Base64 has no comma and the reply has a single field, so a comma could only mean a second
    // signature.
    EXPECT_EQ(std::count(reply->body.begin(), reply->body.end(), ','), 0) << "one signature only";
  }
}

TEST(SignHash, TwoSigningRequestsRunTogetherWhileInfoIsAnsweredAtOnce) {
  FakeBluez bluez;
  // The 3 s scan leaves time to see both requests scanning and to ask for info before either scan
  // stops.
  Bridge bridge(3s, 5s);
  const std::string hash_a = "ERERERERERERERERERERERERERERERERERERERERERE";  // 32 x 0x11
  const std::string hash_b = "IiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiI";  // 32 x 0x22
  HttpConnection a(bridge.server->port()), b(bridge.server->port());
  // Sends without reading, so that both requests are under way at once, each on its own
  // connection.
  ASSERT_TRUE(a.send(bridge.request(bridge.body({hash_a}))));
  ASSERT_TRUE(b.send(bridge.request(bridge.body({hash_b}))));
  // Both requests scan at the same time.
  ASSERT_TRUE(bluez.wait_until([](const Records& r) { return calls(r, "StartDiscovery").size() == 2; }));
  auto info = testing::round_trip(bridge.server->port(),
                                  testing::make_request("GET", "/csc/v2/info", bridge.server->port()));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
  // No scan had been stopped when info was answered, which shows that the reply did not queue
  // behind the signing requests.
  EXPECT_TRUE(calls(bluez.records(), "StopDiscovery").empty()) << "info waited for a scan";

  auto reply_a = a.read_response(), reply_b = b.read_response();
  ASSERT_TRUE(reply_a && reply_b);
  ASSERT_EQ(reply_a->status, 200);
  ASSERT_EQ(reply_b->status, 200);
  auto signature = [](const HttpResponse& r) { return r.body.substr(16, r.body.size() - 19); };
  // The hashes differ, so replies that were swapped between the connections would not verify.
  EXPECT_TRUE(fake::verify_signature(bluez.key_path(), std::vector<uint8_t>(32, 0x11), signature(*reply_a)));
  EXPECT_TRUE(fake::verify_signature(bluez.key_path(), std::vector<uint8_t>(32, 0x22), signature(*reply_b)));
}

TEST(SignHash, ClientLeavingMidScanLeavesNoDiscoverySession) {
  FakeBluez bluez;
  // With a 30 s scan the client goes long before the scan would run out by itself.
  Bridge bridge(30s);
  {
    HttpConnection client(bridge.server->port());
    ASSERT_TRUE(client.send(bridge.request(bridge.body({zero_hash_url}))));
    // Closing only after the scan has started makes sure that there is a discovery session to
    // clean up.
    ASSERT_TRUE(bluez.wait_until([](const Records& r) { return !calls(r, "StartDiscovery").empty(); }));
    client.close();
  }
  // The clean-up runs after the client has closed, with no reply to wait on, so these two events
  // mark its end before the records are read.
  ASSERT_TRUE(bluez.wait_until([](const Records& r) { return !events(r, "discovery-session-ended").empty(); }));
  ASSERT_TRUE(bluez.wait_until([](const Records& r) { return !events(r, "client-left").empty(); }));
  auto records = bluez.records();
  // The abandoned request's scan is stopped as its session ends, without waiting for the answer.
  auto stops = calls(records, "StopDiscovery");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].detail, "no-reply-expected");
  // An abandoned request must not go on to connect to the phone once its scan is over.
  EXPECT_TRUE(calls(records, "Device1.Connect").empty());
  // The server goes on serving.
  auto info = testing::round_trip(bridge.server->port(),
                                  testing::make_request("GET", "/csc/v2/info", bridge.server->port()));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
}

TEST(SignHash, ClientLeavingMidExchangeReleasesSessionsAndLink) {
  FakeBluez bluez({"silent", {}, true});
  // A short scan gets to the exchange soon, and the 30 s reply limit keeps the timeout from ending
  // it before the client's leaving does.
  Bridge bridge(1s, 30s);
  {
    HttpConnection client(bridge.server->port());
    ASSERT_TRUE(client.send(bridge.request(bridge.body({zero_hash_url}))));
    // Once the write is recorded, the phone has the request and the bridge is waiting for a
    // notification that will not come; this is the moment to leave.
    ASSERT_TRUE(bluez.wait_until([](const Records& r) { return !calls(r, "WriteValue").empty(); }));
    client.close();
  }
  ASSERT_TRUE(bluez.wait_until([](const Records& r) { return !events(r, "notify-session-ended").empty(); }));
  ASSERT_TRUE(bluez.wait_until([](const Records& r) { return !events(r, "disconnected").empty(); }));
  auto records = bluez.records();
  // The notify session ends without a StopNotify call, and the link is given up by a single
  // Disconnect that asks for no reply.
  EXPECT_TRUE(calls(records, "StopNotify").empty());
  auto disconnects = calls(records, "Device1.Disconnect");
  ASSERT_EQ(disconnects.size(), 1u);
  EXPECT_EQ(disconnects[0].detail, "no-reply-expected");
}

// One bridge through what happens to phones and Bluetooth: each fault gets its answer
// at once, and the request after it signs without anything restarting.
TEST(SignHash, OneBridgeAnswersEachBluetoothFaultAndSignsAfterIt) {
  FakeBluez bluez;
  // The 60 s limit keeps the timeout out of the way: when the app is killed, the answer has to
  // come from the end of the notification stream, as the expected log line says.
  Bridge bridge(1s, 60s);
  fake::LogCapture logs({"csc"});
  struct Step {
    const char* name;
    std::function<void()> before;  // done before the request
    std::function<void()> during;  // done once the phone has the request
    int status;
    std::string log;  // the error line on "csc", if any
  };
  // The steps share one daemon and one bridge, and each starts from what the one before left
  // behind, so their order matters: a scenario or a switched-off adapter lasts until a later step
  // sets it back.
  const Step steps[] = {
      {"the phone signs", {}, {}, 200, ""},
      {"the phone answers bytes that are not JSON", [&] { bluez.set_scenario("non-json"); }, {}, 500, ""},
      {"the phone signs again", [&] { bluez.set_scenario("sign"); }, {}, 200, ""},
      {"bluetoothd restarted", [&] { bluez.restart_daemon(); }, {}, 200, ""},
      {"the adapter switched off", [&] { bluez.set_powered(false); }, {}, 503,
       "BLE connect failed: Resource Not Ready"},
      {"the adapter on again", [&] { bluez.set_powered(true); }, {}, 200, ""},
      {"the phone's app killed once it has the request", [&] { bluez.set_scenario("silent"); },
       [&] { bluez.stop_app(); }, 500, "BLE sign request failed: Notification stream ended"},
      {"the app back", [&] {
         bluez.set_scenario("sign");
         bluez.start_app();
       },
       {}, 200, ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // An empty std::function throws when called, so steps without an action are skipped here and
    // below.
    if (step.before) step.before();
    // Records and log lines pile up over the steps. These counts mark where the current step
    // begins.
    auto writes = calls(bluez.records(), "WriteValue").size();
    auto errors_before = logs.messages("csc", spdlog::level::err).size();
    HttpConnection client(bridge.server->port());
    ASSERT_TRUE(client.send(bridge.request(bridge.body({zero_hash_url}))));
    if (step.during) {
      // Waits for one write more than before the step, so that the app is stopped while its answer
      // is outstanding and not before the request arrives.
      ASSERT_TRUE(bluez.wait_until([&](const Records& r) { return calls(r, "WriteValue").size() > writes; }));
      step.during();
    }
    auto reply = client.read_response();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, step.status);
    if (step.status == 200) {
      auto signature = only_signature(*reply);
      ASSERT_TRUE(signature);
      EXPECT_TRUE(fake::verify_signature(bluez.key_path(), std::vector<uint8_t>(32, 0), *signature));
    }
    auto errors = logs.messages("csc", spdlog::level::err);
    // Drops the lines of earlier steps: with two errors logged before and one now, only the third
    // is compared.
    errors.erase(errors.begin(), errors.begin() + static_cast<std::ptrdiff_t>(errors_before));
    EXPECT_EQ(errors, step.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{step.log});
  }
  // Eight steps make eight requests, and only the one on the switched-off adapter cannot start a
  // scan, which leaves seven. A retry within a step would raise the number.
  auto starts = calls(bluez.records(), "StartDiscovery");
  EXPECT_EQ(std::count_if(starts.begin(), starts.end(), [](const fake::Record& r) { return r.outcome == "ok"; }), 7)
      << "a scan on the switched-off adapter";
}

// The answer goes out as soon as the reply is in hand: bluetoothd answers a Disconnect
// only once the link is down, seconds later, and the request's session lets go of the
// phone only then. The next request for the phone connects after that, and an exiting
// program waits for it.
TEST(SignHash, AnswersBeforeTheDisconnectIsAnsweredAndTheNextRequestWaitsForIt) {
  FakeBluez bluez;
  Bridge bridge(3s);
  fake::LogCapture logs({"ble"});
  // From here the daemon holds back its answer to Disconnect, which keeps the first link up until
  // the test lets go.
  bluez.hold_disconnect_replies(true);
  auto first = bridge.sign({zero_hash_url});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  // The client has its answer and has gone; the Disconnect is carried out all the same.
  ASSERT_TRUE(bluez.wait_until([](const Records& r) { return calls(r, "Device1.Disconnect").size() == 1; }));
  EXPECT_EQ(calls(bluez.records(), "Device1.Disconnect")[0].detail, "-");  // a call awaiting its reply
  // Drives the coroutine on an io_context of its own. run() returns once it has finished, so get()
  // has its result ready and does not block.
  auto sessions_ended = [](std::chrono::milliseconds limit) {
    asio::io_context io;
    auto ended = asio::co_spawn(io, ble::platform_sessions_ended(limit), asio::use_future);
    io.run();
    return ended.get();
  };
  // The first request's session is still waiting for its Disconnect, so 100 ms pass without all
  // sessions having ended.
  EXPECT_FALSE(sessions_ended(100ms));

  // The next request scans while the first link is still up (the phone, connected, does
  // not advertise); it goes down during the scan.
  HttpConnection second(bridge.server->port());
  ASSERT_TRUE(second.send(bridge.request(bridge.body({zero_hash_url}))));
  // The second StartDiscovery is that of the new request. Letting the Disconnect through only now
  // puts the end of the first link inside the second scan.
  ASSERT_TRUE(bluez.wait_until([](const Records& r) { return calls(r, "StartDiscovery").size() == 2; }));
  bluez.hold_disconnect_replies(false);
  auto reply = second.read_response();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  auto records = bluez.records();
  std::vector<int> connects;
  // Keeps positions in the record list rather than the records, so that the order against the
  // disconnected event can be compared.
  for (std::size_t i = 0; i < records.size(); ++i)
    if (records[i].kind == "call" && records[i].member.ends_with("Device1.Connect")) connects.push_back(static_cast<int>(i));
  ASSERT_EQ(connects.size(), 2u);
  // The first link has to be down before the second Connect; connecting earlier would meet a phone
  // that the first session still holds.
  EXPECT_LT(index_of(records, "event", "disconnected"), connects[1]);

  // Waits for the second request's session too. Its Disconnect may still be open when the reply
  // arrives, and counting the log lines before that could find one instead of two.
  EXPECT_TRUE(sessions_ended(20s));
  EXPECT_EQ(logs.count("ble", spdlog::level::info, "Disconnected from Tavolet Android device"), 2);
}

// Before a 200, the phone's signature is checked with the key of the certificate paired
// as the credential (the first device of that id); without a key to check with, it
// passes unchanged.
TEST(SignHash, SignatureMustVerifyWithThePairedCertificate) {
  // What is paired under phone-1 is varied apart from what the phone sends, so one scenario can be
  // right for one certificate and wrong for another.
  enum class Paired { phone_key, other_key, other_key_then_phone_key, rsa, not_a_certificate };
  struct Case {
    const char* name;
    std::string scenario;
    Paired paired;
    int status;
    std::string passed_on;    // the signature answered unchanged; empty: the phone's own, checked here
    std::string not_checked;  // the debug line's reason, when the signature is not checked
  };
  const std::string rejected = "BLE sign request failed: the phone's signature does not verify with the paired certificate";
  // A signature that fails the check gives 500 with the error line, and so does one that cannot be
  // read when there is an EC key to check it with. With an RSA key or unreadable certificate bytes
  // the same kind of text passes with 200, and a debug line gives the reason.
  const Case cases[] = {
      {"signed with the paired key", "sign", Paired::phone_key, 200, "", ""},
      {"r and s side by side", "raw-signature", Paired::phone_key, 200, "", ""},
      {"signed with another key", "sign", Paired::other_key, 500, "", ""},
      {"the first device of the id counts", "sign", Paired::other_key_then_phone_key, 500, "", ""},
      {"not Base64", "non-base64-signature", Paired::phone_key, 500, "", ""},
      {"not an ECDSA signature", "non-ecdsa-signature", Paired::phone_key, 500, "", ""},
      {"RSA certificate", "non-ecdsa-signature", Paired::rsa, 200, "c2lnbmF0dXJl",
       "the certificate's key is not an EC key (algorithm 1.2.840.113549.1.1.1)"},
      {"not a certificate", "non-base64-signature", Paired::not_a_certificate, 200, "not Base64!",
       "the paired certificate cannot be read"},
      {"not a certificate, signed", "sign", Paired::not_a_certificate, 200, "", "the paired certificate cannot be read"},
  };
  const auto other_key = testing::make_certificate({.key = "P-256"});
  const auto rsa = testing::make_certificate({.key = "RSA-2048"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBluez bluez(FakeBluezOptions{c.scenario, {"--advertise-delay-ms", "0", "--reply-delay-ms", "0"}, true});
    // Made from the key file of this case's own fake phone, so it has to follow the daemon's
    // construction and cannot be shared between cases like the two certificates above.
    const auto phone_key = testing::make_certificate({.key_pem = bluez.key_path()});
    std::vector<testing::TestDevice> devices;
    switch (c.paired) {
      case Paired::phone_key: devices = {{"phone-1", phone_key}}; break;
      case Paired::other_key: devices = {{"phone-1", other_key}}; break;
      // The order in this list is the point of the case: the matching certificate comes second,
      // and the request must still fail because the first entry of that id decides.
      case Paired::other_key_then_phone_key: devices = {{"phone-1", other_key}, {"phone-1", phone_key}}; break;
      case Paired::rsa: devices = {{"phone-1", rsa}}; break;
      case Paired::not_a_certificate: devices = {{"phone-1", {48, 3, 2, 1, 0}}}; break;
    }
    Bridge bridge(testing::make_state(devices), 2s);  // a scan that finds the phone on a busy machine too
    fake::LogCapture logs({"csc"});
    auto reply = bridge.sign({zero_hash_standard});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    // Each refused signature is logged exactly once, and an accepted one leaves no such line.
    EXPECT_EQ(logs.count("csc", spdlog::level::err, rejected), c.status == 500 ? 1 : 0);
    EXPECT_EQ(logs.count("csc", spdlog::level::debug, "the phone's signature is not checked: " + c.not_checked),
              c.not_checked.empty() ? 0 : 1);
    if (c.status != 200) {
      EXPECT_TRUE(reply->body.empty()) << reply->body;
      // A refused request has no signature in its reply, so the checks below would have nothing to
      // look at.
      continue;
    }
    auto signature = only_signature(*reply);
    ASSERT_TRUE(signature) << reply->body;
    if (!c.passed_on.empty()) {
      EXPECT_EQ(*signature, c.passed_on);
    } else if (c.scenario == "sign") {
      EXPECT_TRUE(fake::verify_signature(bluez.key_path(), std::vector<uint8_t>(32, 0), *signature));
    } else {
      // 64 bytes are 21 groups of three and one byte over, so 22 groups of four characters: 88.
      // The signature in this form passed the bridge's check and is answered in the form the phone
      // sent.
      EXPECT_EQ(signature->size(), 88u) << "64 bytes of r and s, in standard Base64";
    }
  }
}

// The notification's last text tells why an exchange failed: the phone's silence
// apart from every other fault. The requesting program is this test itself.
TEST(SignHash, NotificationTellsTheOutcomeOfAFailedExchange) {
  struct Outcome {
    std::string scenario;
    std::string summary;
    std::string logged;
    bool paired_with_another_key = false;
  };
  // "sign" appears twice and is told apart by the paired key: with another key the same phone's
  // answer counts as failed. The desktop text then says only "Signing failed", while the log names
  // the signature.
  const Outcome outcomes[] = {
      {"silent", "No answer from the phone", "no answer from the phone"},
      {"non-json", "Signing failed", "signing failed"},
      {"sign", "Signing failed", "signature does not verify", true},
      {"sign", "Signed", "signed"},
  };
  for (const auto& outcome : outcomes) {
    SCOPED_TRACE(outcome.scenario + (outcome.paired_with_another_key ? " with another key" : ""));
    FakeBluez bluez(FakeBluezOptions{outcome.scenario, {"--advertise-delay-ms", "0", "--reply-delay-ms", "0"}, true});
    // Takes the bus address and directory of the fake daemon, so it comes after it, and it has to
    // be there before the bridge sends its first notification.
    fake::FakeNotifications notifications(bluez.bus_address(), bluez.directory());
    fake::LogCapture logs({"csc"});
    // Notifies on the session bus, the fake's own here.
    Bridge bridge(outcome.paired_with_another_key
                      ? testing::make_state({{"phone-1", testing::make_certificate({.key = "P-256", .common_name = "phone-1"})}})
                      : testing::make_state({"phone-1"}),
                  1s, 2s);
    auto reply = bridge.sign({zero_hash_standard});
    ASSERT_TRUE(reply);
    // The last text may be shown after the HTTP reply has arrived, so the test waits for all three
    // instead of reading them at once.
    ASSERT_TRUE(notifications.wait_until([](const auto& shown) { return shown.size() == 3; }));
    auto shown = notifications.shown();
    EXPECT_EQ(shown[1].summary, "Confirm on your phone");
    EXPECT_EQ(shown[2].summary, outcome.summary);
    const std::string program = "(pid " + std::to_string(::getpid()) + ")";
    EXPECT_NE(shown[2].body.find(program + " asked to sign with phone-1."), std::string::npos) << shown[2].body;
    // The log names the sender by program and process id. The client runs inside this test, so the
    // test program has to be called unit_sign_hash for the line to match.
    EXPECT_EQ(logs.count("csc", spdlog::level::info,
                         "signHash from unit_sign_hash[" + std::to_string(::getpid()) + "] for phone-1: " + outcome.logged),
              1);
  }
}

// A request refused before the phone is looked for shows nothing on the desktop; its
// log line still names the program that sent it.
TEST(SignHash, RequestsRefusedBeforeThePhoneIsLookedForAreOnlyLogged) {
  struct Refusal {
    const char* name;
    std::vector<std::string> hashes;
    std::optional<std::string> sad;
    int status;
    std::string logged;
  };
  // The second row leaves the token out, so a valid one is issued: the token is checked first, and
  // the unreadable hash would not be reached without it.
  const Refusal refusals[] = {
      {"SAD not accepted", {zero_hash_url}, "not-a-token", 401, "SAD not accepted"},
      {"hash not readable", {"AAAA*AAA"}, std::nullopt, 400, "hash not readable"},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    FakeBluez bluez(FakeBluezOptions{"sign", {}, true});
    fake::FakeNotifications notifications(bluez.bus_address(), bluez.directory());
    fake::LogCapture logs({"csc"});
    Bridge bridge;
    auto reply = bridge.sign(refusal.hashes, refusal.sad);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, refusal.status);
    // The line names phone-1 even when the token is refused, and exactly one line is written for
    // each request.
    EXPECT_EQ(logs.count("csc", spdlog::level::info,
                         "signHash from unit_sign_hash[" + std::to_string(::getpid()) + "] for phone-1: " + refusal.logged),
              1);
    // By now the reply and the log line are both out, and not even the first notification of a
    // signing request has been shown.
    EXPECT_TRUE(notifications.shown().empty());
  }
}

}  // namespace
}  // namespace tavolet
