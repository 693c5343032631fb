// The pairing road against the fake BlueZ daemon's pairing phone, step by step as the
// pairing session drives it: finding a peripheral by its tag (new, held by the stack,
// among others, not one passed over), connecting within a limit (again after the link
// dropped), the write with response, the notified values before a deadline, the
// awaited disconnect, and what a released or cancelled road leaves behind. The bytes
// written are a pairing request worked out here from the protocol on its own.
#include "core/ble/pairing_road.hpp"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <set>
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

#include "core/json/json.hpp"
#include "core/util/base64.hpp"
#include "harness.hpp"
#include "log_capture.hpp"

namespace tavolet::ble {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using Kind = PairingRoad::Next::Kind;
using fake::calls;
using fake::events;
using fake::FakeBluez;
using fake::index_of;
using fake::Records;

// The paths build on one another and globals in a file are initialised top to bottom, so
// adapter_path must stay first. The same strings are expected in the daemon's records and in the
// log lines.
const std::string adapter_path = "/org/bluez/hci0";
const std::string phone_path = adapter_path + "/dev_C4_7A_21_3B_5E_90";
const std::string request_path = phone_path + "/service000a/char000b";
const std::string response_path = phone_path + "/service000a/char000d";

Bytes bytes(std::string_view text) { return {text.begin(), text.end()}; }

// HMAC-SHA256 gives exactly 32 bytes, so out is sized for it up front and the length OpenSSL
// reports back is not needed.
Bytes hmac(const Bytes& key, const Bytes& message) {
  Bytes out(32);
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), out.data(), &length);
  return out;
}

Bytes sha256(std::string_view text) {
  Bytes out(32);
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &length, EVP_sha256(), nullptr);
  return out;
}

// L(x): x's length as 4 bytes, big-endian, then x.
void append_framed(Bytes& to, std::string_view x) {
  // "Test PC" has 7 bytes and becomes 00 00 00 07 followed by the text. With the length in front,
  // moving a byte from one field to the next changes what is signed, so two different sets of
  // fields never give the same bytes.
  const auto n = static_cast<uint32_t>(x.size());
  to.insert(to.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
  to.insert(to.end(), x.begin(), x.end());
}

// Turns standard base64 into the URL alphabet, so the text can stand in a query string as it is.
// 16 bytes give 24 characters with padding, the last two being "=", so 22 remain.
std::string base64url(const Bytes& b) {
  auto text = base64::encode_standard(b);
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

// A desktop key (P-256's base point) as JWK text, and the computer's name.
const std::string jwk =
    R"({"crv":"P-256","kty":"EC","x":"axfR8uEsQkf4vOblY6RA8ncDfYEt6zOg9KE5RdiYwpY","y":"T-NC4v4af5uO5-tKfA-eFivOM1drMV7Oy7ZAaDe_UfU"})";
// The link built in Code carries this name percent-encoded by hand as n=Test%20PC, so a change
// here needs the same change there.
const std::string pc_name = "Test PC";

// A code as the phone scans it, its advert tag, and the request the desktop writes.
struct Code {
  Bytes secret;
  std::string text;
  Bytes tag;
  // Fixed rather than random, so request() and wait_signal() give the same bytes each time and can
  // be compared with what went over the link.
  Bytes nonce = Bytes(16, 0xa5);

  // Both derived values are cut from a 32-byte result: k keeps the first 16 bytes of the key
  // text's SHA-256, and tag the first 8 bytes of an HMAC keyed with the secret. The tag therefore
  // depends on the secret alone, while the link also commits to the desktop key.
  explicit Code(Bytes s) : secret(std::move(s)) {
    Bytes k = sha256(jwk);
    k.resize(16);
    text = "tavolet://pair?v=2&s=" + base64url(secret) + "&k=" + base64url(k) + "&n=Test%20PC";
    tag = hmac(secret, bytes("tavolet-pair-advert"));
    tag.resize(8);
  }

  // The mac covers a label and then the key, the nonce and the name, each with its length in
  // front. The JSON carries the same three fields, but "type" is outside the mac.
  std::string request() const {
    const std::string nonce_text = base64::encode_standard(nonce);
    Bytes signed_part = bytes("tavolet-pair-v2 request");
    append_framed(signed_part, jwk);
    // The mac takes the 16 raw nonce bytes, not the base64 text that goes into the JSON; signing
    // nonce_text instead would give another mac.
    append_framed(signed_part, std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()));
    append_framed(signed_part, pc_name);
    std::string out;
    json::Writer(out)
        .begin_object()
        .key("desktopKey").string(jwk)
        .key("mac").string(base64::encode_standard(hmac(secret, signed_part)))
        .key("nonce").string(nonce_text)
        .key("pcName").string(pc_name)
        .key("type").string("pair")
        .end_object();
    return out;
  }

  // The wait signal the phone notifies: index 0xFFFF, count 0, then its mac.
  Bytes wait_signal() const {
    // The label differs from the one in request(), so a mac made for one message cannot pass for
    // the other. The nonce ties the signal to this request. The four header bytes are not signed;
    // with the 32-byte mac they make the 36 bytes the log test looks for.
    Bytes signed_part = bytes("tavolet-pair-v2 wait");
    append_framed(signed_part, std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()));
    Bytes out{0xff, 0xff, 0x00, 0x00};
    auto mac = hmac(secret, signed_part);
    out.insert(out.end(), mac.begin(), mac.end());
    return out;
  }
};
// The constructor reads jwk, so this has to stay below it: further up, it would hash a string that
// is not yet constructed.
const Code first_code{Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}};
const Code second_code{Bytes(16, 0xc3)};

// Drives the task to its end and hands back its result; an exception thrown in it comes out of
// get() in the calling test. Two threads run the io_context, so the road's handlers may continue
// on either of them.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  // Spawned before the threads start, because io_context::run() returns at once when there is no
  // work.
  auto result = asio::co_spawn(io, std::move(task), asio::use_future);
  std::thread a([&] { io.run(); }), b([&] { io.run(); });
  // Each run() returns only when no work is left, so anything a road leaves pending on this
  // io_context holds the test here.
  a.join();
  b.join();
  return result.get();
}

// Returns once the daemon has recorded one scan more than scanned_before, so a road started
// afterwards meets a phone that already knows the code. A failed ASSERT leaves only this function;
// the calling test goes on.
void show_code(const FakeBluez& bluez, const Code& code, std::size_t scanned_before = 0) {
  bluez.write_pair_code(code.text);
  ASSERT_TRUE(bluez.wait_until([&](const Records& r) { return events(r, "code-scanned").size() > scanned_before; }));
  EXPECT_EQ(events(bluez.records(), "code-scanned").back().detail, fake::hex(code.tag));
}

// Call this before reading records for what a road did at its end: the daemon notes the departure
// on its own time, after run() may already have returned.
void wait_for_client_left(const FakeBluez& bluez, std::size_t before = 0) {
  EXPECT_TRUE(bluez.wait_until([&](const Records& r) { return events(r, "client-left").size() > before; }));
}

// What a road got to, step by step; the first failing step ends it.
struct Walk {
  std::vector<std::string> done;  // the steps that succeeded: open, scan, find, connect, write
  std::string error;              // the failing step's message
  std::string found;              // the peripheral found
  std::vector<PairingRoad::Next> nexts;  // what next() gave, until the reply was whole or it gave no value
  // Stays empty when a step failed or the plan does not disconnect, which is different from a
  // Disconnect that was tried and failed.
  std::optional<Result<void>> disconnected;
};

// The defaults describe a complete pairing with first_code. The request is kept apart from the
// code, so a test can find the phone by the right tag and still write something else; a plan with
// another code has to set its request too.
struct WalkPlan {
  const Code* code = &first_code;
  std::set<std::string> skip;
  std::chrono::milliseconds find_within = 20s;
  std::chrono::milliseconds connect_limit = 20s;
  // Counted afresh for the write and for each next(), so it limits the wait for one answer, not
  // the whole reading.
  std::chrono::milliseconds read_within = 20s;
  std::string request = first_code.request();
  bool reconnect_once = false;  // after link_lost, connect again and read on
  bool disconnect = true;       // at the end, awaited; else the road is released
};

// Whether the values read so far hold a whole reply (every piece of its count).
bool whole(const std::vector<PairingRoad::Next>& nexts) {
  // A set, so a piece that is notified twice counts once.
  std::set<int> indexes;
  // -1 keeps an empty list, or one with nothing but the wait signal, from looking like a whole
  // reply.
  int count = -1;
  for (const auto& next : nexts) {
    // Skips whatever is not a piece: results without a value, values too short for the 4-byte
    // header, and the wait signal with its index 0xFFFF.
    if (next.kind != Kind::value || next.value.size() < 4 || (next.value[0] == 0xff && next.value[1] == 0xff)) continue;
    // Index and count are big-endian 16-bit numbers. Headers 00 00 00 02 and 00 01 00 02 give the
    // indexes 0 and 1 and the count 2, so the reply is whole; after the first alone, 1 is not 2.
    indexes.insert(next.value[0] << 8 | next.value[1]);
    count = next.value[2] << 8 | next.value[3];
  }
  return count >= 0 && static_cast<int>(indexes.size()) == count;
}

// Takes the plan by value, so the coroutine's frame owns it across each suspension. A step's name
// is added only after it succeeded, so done shows how far the road came. On an early return the
// road is released without an awaited disconnect.
asio::awaitable<Walk> walk(WalkPlan plan) {
  Walk out;
  // Returns a copy of out with the steps done so far, so a failed walk still shows what came
  // before the failure.
  auto failed = [&](const Error& error) {
    out.error = error.message;
    return out;
  };
  auto road = co_await PairingRoad::open();
  if (!road) co_return failed(road.error());
  out.done.push_back("open");
  if (auto scanned = co_await (*road)->scan(); !scanned) co_return failed(scanned.error());
  out.done.push_back("scan");
  auto found = co_await (*road)->find(plan.code->tag, plan.skip, Clock::now() + plan.find_within);
  if (!found) co_return failed(found.error());
  out.found = *found;
  out.done.push_back("find");
  if (auto connected = co_await (*road)->connect(plan.connect_limit); !connected) co_return failed(connected.error());
  out.done.push_back("connect");
  if (auto written = co_await (*road)->write(bytes(plan.request), Clock::now() + plan.read_within); !written)
    co_return failed(written.error());
  out.done.push_back("write");
  bool reconnected = false;
  for (;;) {
    auto next = co_await (*road)->next(Clock::now() + plan.read_within);
    if (!next) co_return failed(next.error());
    out.nexts.push_back(*next);
    // Only the first lost link is answered with a new connect, and the request is not written
    // again: the loop goes straight back to reading. A second loss falls through to the break
    // below.
    if (next->kind == Kind::link_lost && plan.reconnect_once && !reconnected) {
      reconnected = true;
      if (auto again = co_await (*road)->connect(plan.connect_limit); !again) co_return failed(again.error());
      out.done.push_back("connect again");
      continue;
    }
    // whole() looks at everything read since the start, so pieces from before and after a
    // reconnect add up to one reply.
    if (next->kind != Kind::value || whole(out.nexts)) break;
  }
  // Without this the road is simply released when the coroutine ends.
  if (plan.disconnect) out.disconnected = co_await (*road)->disconnect();
  co_return out;
}

std::vector<Kind> kinds(const Walk& walk) {
  std::vector<Kind> out;
  for (const auto& next : walk.nexts) out.push_back(next.kind);
  return out;
}

TEST(PairingRoad, FindsTheTaggedPhoneWritesWithResponseReadsItsAnswerAndDisconnects) {
  FakeBluez bluez({"pair", {"--cn", "Zoë's Phone", "--device-id", "phone-42"}, true, true});
  fake::LogCapture logs({"ble"});
  show_code(bluez, first_code);
  auto out = run(walk({}));
  ASSERT_TRUE(out.error.empty()) << out.error;
  EXPECT_EQ(out.found, phone_path);
  // The wait signal and at least one piece of the reply.
  ASSERT_GE(out.nexts.size(), 2u);
  EXPECT_EQ(out.nexts[0].kind, Kind::value);
  EXPECT_EQ(out.nexts[0].value, first_code.wait_signal()) << "the wait signal comes first";
  EXPECT_TRUE(whole(out.nexts));
  ASSERT_TRUE(out.disconnected && *out.disconnected);
  wait_for_client_left(bluez);

  // In order, from the road's own connection: the scan stopped before the Connect, the
  // notifications on before the write, the write a write request with the bytes given.
  auto records = bluez.records();
  // The sender of StartDiscovery is the road's own bus connection. Looking up the steps below by
  // it keeps calls from other clients out of the order check.
  auto client = records[static_cast<std::size_t>(index_of(records, "call", "Adapter1.StartDiscovery"))].sender;
  // Starts below the first index, so a step at record 0 counts as later. Each step has to come
  // strictly after the one before it.
  int previous = -1;
  for (const char* step : {"Adapter1.SetDiscoveryFilter", "Adapter1.StartDiscovery", "Adapter1.StopDiscovery",
                           "Device1.Connect", "GattCharacteristic1.StartNotify", "GattCharacteristic1.WriteValue",
                           "Device1.Disconnect"}) {
    int i = index_of(records, "call", step, client);
    EXPECT_GT(i, previous) << step;
    previous = i;
  }
  EXPECT_EQ(calls(records, "SetDiscoveryFilter").at(0).detail,
            "Transport=le;UUIDs=3f8c2d50-0001-4b6e-a000-7d04c5e8b913,;");
  // The detail tells whether the caller wanted a reply: "-" here, "no-reply-expected" where a road
  // is released or cancelled further down.
  EXPECT_EQ(calls(records, "StopDiscovery").at(0).detail, "-") << "awaited";
  auto write = calls(records, "WriteValue").at(0);
  EXPECT_EQ(write.path, request_path);
  EXPECT_EQ(write.detail, "type=request value=" + fake::hex(first_code.request()));
  EXPECT_EQ(calls(records, "StartNotify").at(0).path, response_path);
  // Exactly one: releasing the road after an awaited disconnect must not send a second.
  ASSERT_EQ(calls(records, "Device1.Disconnect").size(), 1u);
  EXPECT_EQ(calls(records, "Device1.Disconnect")[0].detail, "-") << "its answer awaited";

  const std::vector<std::string> steps{
      "Adapter chosen: /org/bluez/hci0 (first of 1)",
      "Scan started on /org/bluez/hci0 for 3f8c2d50-0001-4b6e-a000-7d04c5e8b913",
      "Waiting for a phone with the pairing tag " + fake::hex(first_code.tag),
      "Phone to pair seen: " + phone_path,
      "Scan stopped on /org/bluez/hci0",
      "Connect answered: " + phone_path + " is connected",
      "Characteristics found under " + phone_path,
      "Notifications on for " + response_path,
      "Connected to Tavolet Android device",
      "Request written to " + request_path + " (" + std::to_string(first_code.request().size()) +
          " bytes, with response)",
      "Notification received: 36 bytes",
      "Disconnect answered: " + phone_path + " is disconnected",
      "Disconnected from Tavolet Android device",
  };
  // Steps may be logged at either level, so both lists are merged. Each step is looked up as the
  // beginning of any line, so this checks that it was logged, not in which order.
  auto trail = logs.messages("ble", spdlog::level::debug);
  auto info = logs.messages("ble", spdlog::level::info);
  trail.insert(trail.end(), info.begin(), info.end());
  std::sort(trail.begin(), trail.end());
  for (const auto& step : steps)
    EXPECT_TRUE(std::any_of(trail.begin(), trail.end(),
                            [&](const std::string& line) { return line.starts_with(step); }))
        << "not logged: " << step;
}

struct FindCase {
  const char* name;
  fake::FakeBluezOptions options;
  std::set<std::string> skip;
  std::string error;  // empty: the phone is found
  std::vector<std::string> not_the_one;  // logged "Not the phone to pair: <path> (<why>)"
};

TEST(PairingRoad, FindsOnlyAPeripheralWithTheTagThatIsNotPassedOver) {
  const FindCase cases[] = {
      {"heard advertising", {"pair", {}}, {}, "", {}},
      {"held by the stack with the tag, no signal while scanning", {"pair-known", {}}, {}, "", {}},
      {"another code's tag and an untagged phone heard first", {"pair-other-tag", {}}, {}, "",
       {"/org/bluez/hci0/dev_1A_2B_3C_4D_5E_6F (another tag)",
        "/org/bluez/hci0/dev_2B_3C_4D_5E_6F_70 (no pairing tag)"}},
      {"the tagged phone passed over already", {"pair", {}}, {phone_path},
       "The pairing code expired before a phone used it",
       {phone_path + " (passed over already)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBluez bluez(c.options);
    fake::LogCapture logs({"ble"});
    show_code(bluez, first_code);
    // The lambda's captures live in a temporary that lasts until this statement ends. That is long
    // enough because run() blocks until the coroutine is done.
    auto found = run([&]() -> asio::awaitable<Result<std::string>> {
      auto road = co_await PairingRoad::open();
      if (!road) co_return std::unexpected(road.error());
      if (auto scanned = co_await (*road)->scan(); !scanned) co_return std::unexpected(scanned.error());
      // Where a phone is expected, find() returns as soon as it is seen and 20 s is only an upper
      // bound. The passed-over case has to wait out its deadline to get the expiry error, so it
      // gets 1.5 s.
      co_return co_await (*road)->find(first_code.tag, c.skip, Clock::now() + (c.error.empty() ? 20s : 1500ms));
    }());
    if (c.error.empty()) {
      ASSERT_TRUE(found) << found.error().message;
      EXPECT_EQ(*found, phone_path);
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().message, c.error);
    }
    wait_for_client_left(bluez);
    auto records = bluez.records();
    EXPECT_TRUE(calls(records, "Device1.Connect").empty()) << "finding connects nothing";
    // Holds for the failing case too: find() running out of time also ends with one awaited stop,
    // and the release that follows adds no other.
    ASSERT_EQ(calls(records, "StopDiscovery").size(), 1u);
    EXPECT_EQ(calls(records, "StopDiscovery")[0].detail, "-") << "stopped, the answer awaited";
    auto trail = logs.messages("ble", spdlog::level::debug);
    for (const auto& line : c.not_the_one)
      EXPECT_NE(std::find(trail.begin(), trail.end(), "Not the phone to pair: " + line), trail.end()) << line;
  }
}

struct StepCase {
  const char* name;
  fake::FakeBluezOptions options;
  WalkPlan plan;
  std::vector<std::string> done;
  std::string error;          // empty: the walk ended with what next() gave
  // Has a default so that rows for walks that fail before reading can leave it out.
  std::vector<Kind> nexts{};  // what next() gave
  bool scan_code = true;      // the phone scans the code (there is one)
};

TEST(PairingRoad, EachStepEndsAsTheStackAndThePhoneAnswer) {
  // The silent phone still sends its wait signal, so the walk reads one value and then runs into
  // these 500 ms.
  WalkPlan fast_read;
  fast_read.read_within = 500ms;
  // 300 ms against a phone that takes 30000 ms to connect, so the limit always ends the attempt;
  // the error names it as 0.3 s.
  WalkPlan short_connect;
  short_connect.connect_limit = 300ms;
  // Well-formed JSON with the right type but no key, nonce or mac. The tag searched for is still
  // the right one, so the walk gets as far as the write.
  WalkPlan garbage;
  garbage.request = R"({"type":"pair"})";
  const std::vector<std::string> to_write = {"open", "scan", "find", "connect", "write"};
  // Also the expected end when a characteristic is missing: the lookup belongs to connect(), so
  // "connect" is not among the finished steps even though the link came up.
  const std::vector<std::string> to_find = {"open", "scan", "find"};
  const StepCase cases[] = {
      {"no adapter", {"no-adapter", {}, true, true}, {}, {}, "No Bluetooth adapter found", {}, false},
      {"adapter switched off", {"powered-off", {}, true, true}, {}, {"open"},
       "Bluetooth cannot scan (is it switched on?): Resource Not Ready", {}, false},
      {"connection refused", {"connect-fails", {}, true, true}, {}, to_find,
       "Cannot connect to the phone: le-connection-abort-by-local"},
      {"no connection within the limit", {"pair", {"--connect-delay-ms", "30000"}}, short_connect, to_find,
       "Cannot connect to the phone: no connection within 0.3 s"},
      {"no request characteristic", {"no-request-char", {}, true, true}, {}, to_find,
       "Characteristic 3f8c2d50-0050-4b6e-a000-7d04c5e8b913 not found"},
      {"a silent phone: the time runs out", {"pair-silent", {}}, fast_read, to_write, "",
       {Kind::value, Kind::timed_out}},
      {"a request the phone refuses: it drops the link", {"pair", {}}, garbage, to_write, "", {Kind::link_lost}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBluez bluez(c.options);
    if (c.scan_code) show_code(bluez, first_code);
    auto out = run(walk(c.plan));
    EXPECT_EQ(out.done, c.done);
    // For a lost link or a timeout this is empty: those come from next() as ordinary results and
    // show in nexts, not as errors.
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(kinds(out), c.nexts);
    wait_for_client_left(bluez);
    auto records = bluez.records();
    // Passes when no Connect was made, as with no adapter; where there was one, it must have gone
    // to the tagged phone.
    for (const auto& connect : calls(records, "Device1.Connect")) EXPECT_EQ(connect.path, phone_path);
  }
}

TEST(PairingRoad, ConnectsAgainAfterTheLinkDroppedAndReadsOn) {
  FakeBluez bluez({"pair-drops-after-wait", {}});
  show_code(bluez, first_code);
  WalkPlan plan;
  plan.reconnect_once = true;
  auto out = run(walk(plan));
  ASSERT_TRUE(out.error.empty()) << out.error;
  EXPECT_EQ(out.done, (std::vector<std::string>{"open", "scan", "find", "connect", "write", "connect again"}));
  // The wait signal, the lost link and at least one piece.
  ASSERT_GE(out.nexts.size(), 3u);
  EXPECT_EQ(out.nexts[0].value, first_code.wait_signal());
  EXPECT_NE(std::find_if(out.nexts.begin(), out.nexts.end(), [](const auto& n) { return n.kind == Kind::link_lost; }),
            out.nexts.end());
  EXPECT_TRUE(whole(out.nexts)) << "the pieces came after the link was up again";
  wait_for_client_left(bluez);
  auto records = bluez.records();
  EXPECT_EQ(calls(records, "Device1.Connect").size(), 2u);
  auto starts = calls(records, "StartNotify");
  ASSERT_EQ(starts.size(), 2u) << "notifications on again";
  auto stops = calls(records, "StopNotify");
  // One stop for two starts: the old subscription is ended before the new one is made, and the
  // closing disconnect sends no stop of its own.
  ASSERT_EQ(stops.size(), 1u) << "and off first: a subscription of the road's own";
  EXPECT_EQ(stops[0].path, response_path);
  EXPECT_EQ(calls(records, "WriteValue").size(), 1u) << "the request is not written again";
}

// A destructor cannot await an answer, so a road that goes away by itself sends its last calls
// without asking for a reply. Each case brings a road to a certain point, lets it go there and
// checks that these calls still reach the daemon before the client leaves.
TEST(PairingRoad, ARoadReleasedOrCancelledLetsGoWithoutWaiting) {
  struct Case {
    const char* name;
    const char* scenario;
    bool show_code;
    const char* member;  // released (or cancelled) once the daemon saw this call
    bool cancel;
    bool connected;
  };
  const Case cases[] = {
      {"released while scanning", "pair", false, "StartDiscovery", false, false},
      {"released while connected", "pair-silent", true, "WriteValue", false, true},
      {"cancelled while scanning", "pair", false, "StartDiscovery", true, false},
      {"cancelled while reading", "pair-silent", true, "WriteValue", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBluez bluez({c.scenario, {}, true, true});
    if (c.show_code) show_code(bluez, first_code);
    asio::io_context io;
    asio::cancellation_signal cancel;
    std::promise<bool> release;
    auto released = release.get_future();
    std::promise<bool> ended;
    // A named lambda, since the coroutine uses its captures for as long as it runs; it outlives
    // the worker, which is joined below.
    auto task = [&]() -> asio::awaitable<void> {
      auto road = co_await PairingRoad::open();
      if (!road || !co_await (*road)->scan()) co_return;
      // In the released cases the coroutine simply ends after this block, and the road goes with
      // its frame.
      if (c.connected) {
        if (!co_await (*road)->find(first_code.tag, {}, Clock::now() + 20s)) co_return;
        if (!co_await (*road)->connect(20s)) co_return;
        if (!co_await (*road)->write(bytes(first_code.request()), Clock::now() + 20s)) co_return;
      }
      if (c.cancel && c.connected) co_await (*road)->next(Clock::now() + 60s);
      // No code was shown in this case, so there is no tagged phone to find and the search stays
      // pending until the cancel arrives.
      if (c.cancel && !c.connected) co_await (*road)->find(first_code.tag, {}, Clock::now() + 60s);
    };
    // The slot connects the signal to the whole coroutine. The handler reduces the outcome to one
    // bool: true for operation_aborted, false for an ordinary end, including an early co_return
    // after a failed step.
    asio::co_spawn(io, task(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                     bool aborted = false;
                     try {
                       if (e) std::rethrow_exception(e);
                     } catch (const boost::system::system_error& error) {
                       aborted = error.code() == asio::error::operation_aborted;
                     }
                     ended.set_value(aborted);
                   }));
    std::thread worker([&] { io.run(); });
    const std::string member = c.member;
    EXPECT_TRUE(bluez.wait_until([&](const Records& r) { return !calls(r, member).empty(); }));
    // A cancellation_signal must not be used from two threads at once, so the emit is posted to
    // the thread that runs the coroutine. It is terminal because that is the kind a spawned
    // coroutine reacts to by default.
    if (c.cancel) asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
    worker.join();
    EXPECT_EQ(ended.get_future().get(), c.cancel);
    wait_for_client_left(bluez);
    auto records = bluez.records();
    auto stops = calls(records, "StopDiscovery");
    ASSERT_EQ(stops.size(), 1u);
    // Once connected, the scan was already stopped on the way and its answer awaited. Released or
    // cancelled while scanning, the stop is left to the road's end and asks for no reply.
    EXPECT_EQ(stops[0].detail, c.connected ? "-" : "no-reply-expected");
    // The stop has to be a call of its own, sent before the bus connection closes, not just a
    // result of the client vanishing.
    EXPECT_LT(index_of(records, "call", "StopDiscovery"), index_of(records, "event", "client-left"));
    auto disconnects = calls(records, "Device1.Disconnect");
    ASSERT_EQ(disconnects.size(), c.connected ? 1u : 0u);
    if (c.connected) {
      EXPECT_EQ(disconnects[0].detail, "no-reply-expected");
    }
  }
}

TEST(PairingRoad, UnreachableSystemBusSaysBluetoothIsNotAvailable) {
  const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // Copied before setenv, which may invalidate the pointer from getenv. Afterwards previous serves
  // only to tell an unset variable from an empty one.
  const std::string saved = previous ? previous : "";
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tavolet-test-bus.sock", 1);
  auto out = run(walk({}));
  // Put back before the checks, because the variable belongs to the whole process and later tests
  // would otherwise look for the same missing socket.
  if (previous)
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
  else
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  EXPECT_EQ(out.error, "Bluetooth is not available: Failed to open bus (No such file or directory)");
  EXPECT_TRUE(out.done.empty());
}

}  // namespace
}  // namespace tavolet::ble
