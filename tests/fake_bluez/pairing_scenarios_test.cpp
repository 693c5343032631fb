// The fake daemon's pairing scenarios over the bus, driven by a bare central (plain
// sdbus-c++ calls) with the desktop's pairing core for the bytes: what each scenario's
// phone (or decoy) notifies, when it drops the link, that it sends its pieces again on a
// new link, and how it judges the outcome written back.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "core/pair/code.hpp"
#include "core/pair/desktop_key.hpp"
#include "core/pair/outcome.hpp"
#include "core/pair/reply_check.hpp"
#include "core/pair/reply_pieces.hpp"
#include "core/pair/request.hpp"
#include "core/pair/wait_signal.hpp"
#include "harness.hpp"
#include "tests/support/temp_home.hpp"

namespace tavolet::fake {
namespace {

namespace pair = tavolet::pair;
using Bytes = std::vector<uint8_t>;

// Each run follows one order: start a FakeBluez with a scenario name, make a Desktop, hand its
// code over with show_code, then let Central scan, connect and write the request. Central makes
// real bus calls but learns what happened from the daemon's event records, not from D-Bus signals.
// Tests wait for a named event before reading the notified bytes, which reply_of turns into a
// verdict. Records pile up for the life of a FakeBluez, so a check for something new needs a count
// or position taken beforehand.
const std::string adapter_path = "/org/bluez/hci0";
const std::string phone_path = adapter_path + "/dev_C4_7A_21_3B_5E_90";
const std::string decoy_path = adapter_path + "/dev_3C_4D_5E_6F_70_81";

// Reads two digits per byte, so "626164" gives 'b', 'a', 'd'. A last digit without a partner is
// dropped, and a pair that does not start with a hex digit makes std::stoi throw.
Bytes from_hex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The desktop's side: its key, a code and one exchange for it.
struct Desktop {
  // Members are initialised in the order they are declared, and each needs the one before: the key
  // is stored under home, the code carries the key, the exchange is made for the code. Reordering
  // them would read a member before it exists.
  testing::TempHome home;
  pair::DesktopKey key = *pair::DesktopKey::load_or_create(home.path());
  pair::PairingCode code = *pair::new_code(key.jwk(), "Test PC");
  pair::Exchange exchange = *pair::new_exchange(code, key.jwk(), "Test PC");
};

// A central that makes the calls the pairing road makes, one by one.
class Central {
 public:
  explicit Central(const FakeBluez& bluez) : bluez_(bluez) {}

  // Filtered on the service, as the desktop scans: every advertisement then refreshes
  // the device's RSSI, so the test hears each one.
  void scan_until_found(const std::string& device) {
    auto adapter = sdbus::createProxy(*bus_, "org.bluez", adapter_path);
    // The filter goes in before StartDiscovery, so that discovery runs with it from the start.
    adapter->callMethod("SetDiscoveryFilter")
        .onInterface("org.bluez.Adapter1")
        .withArguments(std::map<std::string, sdbus::Variant>{
            {"UUIDs", sdbus::Variant(std::vector<std::string>{"3f8c2d50-0001-4b6e-a000-7d04c5e8b913"})},
            {"Transport", sdbus::Variant(std::string("le"))}});
    call(adapter_path, "org.bluez.Adapter1", "StartDiscovery");
    // The whole history is searched, so a device found before this call ends the wait at once.
    ASSERT_TRUE(bluez_.wait_until([&](const Records& r) {
      for (const auto& e : events(r, "device-found"))
        if (e.path == device) return true;
      return false;
    }));
  }
  // Connects, waits for the services and (unless it did on an earlier link, BlueZ
  // keeping the session) subscribes to the response characteristic.
  void connect(const std::string& device, bool subscribe = true) {
    // Counted before Connect, because a second connect still has the first link's event in the
    // records. With one on record the wait needs two; a plain "not empty" test would pass before
    // the new link has its services.
    const auto resolved = events(bluez_.records(), "services-resolved").size();
    call(device, "org.bluez.Device1", "Connect");
    ASSERT_TRUE(bluez_.wait_until([&](const Records& r) { return events(r, "services-resolved").size() > resolved; }));
    if (subscribe) call(device + "/service000a/char000d", "org.bluez.GattCharacteristic1", "StartNotify");
  }
  // A "request" write is the acknowledged kind in GATT. Requests and outcomes both go out here on
  // char000b, while answers come back on char000d.
  void write(const std::string& device, const std::string& value) {
    auto proxy = sdbus::createProxy(*bus_, "org.bluez", device + "/service000a/char000b");
    proxy->callMethod("WriteValue")
        .onInterface("org.bluez.GattCharacteristic1")
        .withArguments(Bytes(value.begin(), value.end()),
                       std::map<std::string, sdbus::Variant>{{"type", sdbus::Variant(std::string("request"))}});
  }
  // The values notified on the device's response characteristic so far.
  std::vector<Bytes> notified(const std::string& device) const {
    // Built from the records of the whole run, in order, so after a reconnect the list still
    // begins with what the earlier link delivered.
    std::vector<Bytes> out;
    for (const auto& e : events(bluez_.records(), "notification"))
      if (e.path == device + "/service000a/char000d") out.push_back(from_hex(e.detail));
    return out;
  }
  bool wait_for_notifications(const std::string& device, std::size_t count) const {
    return bluez_.wait_until([&](const Records&) { return notified(device).size() >= count; });
  }

 private:
  void call(const std::string& path, const std::string& interface, const std::string& method) {
    auto proxy = sdbus::createProxy(*bus_, "org.bluez", path);
    proxy->callMethod(method).onInterface(interface);
  }
  // Held by reference: the FakeBluez must outlive the Central, which is why the tests declare it
  // first.
  const FakeBluez& bluez_;
  // One connection serves every call of a Central. BlueZ ties discovery and notify sessions to the
  // client connection that asked for them, so a connection per call would lose them.
  std::unique_ptr<sdbus::IConnection> bus_ = sdbus::createSystemBusConnection();
};

// Later matches overwrite earlier ones, so the newest detail wins. An empty result means either no
// such event on that path or an event without detail.
std::string last_event(const FakeBluez& bluez, const std::string& name, const std::string& path = phone_path) {
  std::string detail;
  for (const auto& e : events(bluez.records(), name))
    if (e.path == path) detail = e.detail;
  return detail;
}

// The phone's pieces after its wait signal, judged as the desktop judges them.
Result<pair::Verdict> reply_of(const pair::Exchange& exchange, const std::vector<Bytes>& notifications) {
  pair::ReplyPieces pieces;
  for (const auto& n : notifications) {
    // Forged wait signals are skipped as well as valid ones; only what is no wait signal at all
    // counts as a piece. That is how pair-wait-bad-mac can still end in "accepted".
    if (pair::read_wait_signal(exchange, n) != pair::WaitSignal::not_one) continue;
    // Three results are told apart: an error ends the reading, false means more pieces are needed,
    // true means the text is whole and can be judged. Notifications after that point are not
    // looked at.
    auto whole = pieces.add(n);
    if (!whole) return std::unexpected(whole.error());
    if (*whole) return pair::judge_reply(exchange, pieces.text());
  }
  return fail("incomplete");
}

// Returns once the daemon has recorded the scan, so the steps that follow run against a phone that
// already has the code.
void show_code(const FakeBluez& bluez, const Desktop& desktop) {
  bluez.write_pair_code(desktop.code.text);
  ASSERT_TRUE(bluez.wait_until([](const Records& r) { return !events(r, "code-scanned").empty(); }));
}

TEST(FakePairingScenarios, ThePhoneSignalsRepliesAndChecksTheOutcome) {
  struct Case {
    const char* scenario;
    pair::WaitSignal signal;
    std::string judged;   // "accepted", "declined", "refused", or the error
    std::string outcome;  // the phone's verdict on the outcome written back; empty: none written
  };
  // Rows whose verdict is an error or a decline leave the outcome empty, since the loop moves on
  // before writing one. In the "refused" rows the text after "refused ok: " is the desktop's own
  // message, sent in the outcome and reported back by the phone.
  const Case cases[] = {
      {"pair", pair::WaitSignal::valid, "accepted", "paired ok"},
      {"pair-out-of-order", pair::WaitSignal::valid, "accepted", "paired ok"},
      {"pair-declined", pair::WaitSignal::valid, "declined", ""},
      {"pair-declined-bad-mac", pair::WaitSignal::valid, "The phone's reply was not made for this code", ""},
      {"pair-bad-mac", pair::WaitSignal::valid, "The phone's reply was not made for this code", ""},
      {"pair-bad-proof", pair::WaitSignal::valid, "refused", "refused ok: The phone's proof of its key does not verify"},
      {"pair-other-curve", pair::WaitSignal::valid, "refused",
       "refused ok: The phone's certificate cannot be used: its key is on the curve 1.3.132.0.10, not on P-256, P-384 "
       "or P-521"},
      {"pair-wait-bad-mac", pair::WaitSignal::forged, "accepted", "paired ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    FakeBluez bluez({c.scenario, {"--piece-size", "60"}});
    Desktop desktop;
    show_code(bluez, desktop);
    Central central(bluez);
    central.scan_until_found(phone_path);
    central.connect(phone_path);
    central.write(phone_path, desktop.exchange.request);
    // The notifications are read only after pieces-sent; read sooner, the list could be cut short
    // and reply_of would answer "incomplete".
    ASSERT_TRUE(bluez.wait_until([](const Records& r) { return !events(r, "pieces-sent").empty(); }));
    EXPECT_EQ(last_event(bluez, "pair-request"), "ok");
    const auto notified = central.notified(phone_path);
    ASSERT_FALSE(notified.empty());
    EXPECT_EQ(pair::read_wait_signal(desktop.exchange, notified.front()), c.signal) << "the first notification";

    auto verdict = reply_of(desktop.exchange, notified);
    // This also catches an unexpected error: in a row that expects "accepted", the message differs
    // from that word and the check fails.
    if (!verdict) {
      EXPECT_EQ(verdict.error().message, c.judged);
      continue;
    }
    std::string outcome;
    // An outcome is made from the exchange's secret and the transcript in the verdict, so it
    // belongs to this reply alone. Paired outcomes take the desktop key too, refused ones the
    // message.
    if (auto* accepted = std::get_if<pair::Accepted>(&*verdict)) {
      EXPECT_EQ(c.judged, "accepted");
      outcome = *pair::paired_outcome(desktop.exchange.secret, accepted->transcript, desktop.key);
    } else if (auto* refused = std::get_if<pair::Refused>(&*verdict)) {
      EXPECT_EQ(c.judged, "refused");
      outcome = *pair::refused_outcome(desktop.exchange.secret, refused->transcript, refused->message);
    } else {
      EXPECT_EQ(c.judged, "declined");
      EXPECT_EQ(std::get<pair::Declined>(*verdict).text, "Declined on the phone");
      continue;
    }
    central.write(phone_path, outcome);
    ASSERT_TRUE(bluez.wait_until([](const Records& r) { return !events(r, "pair-outcome").empty(); }));
    EXPECT_EQ(last_event(bluez, "pair-outcome"), c.outcome);
  }
}

TEST(FakePairingScenarios, ARequestThatFailsItsChecksLosesTheLinkAndTheAdvertisingGoesOn) {
  FakeBluez bluez({"pair", {}});
  Desktop desktop;
  show_code(bluez, desktop);
  Central central(bluez);
  central.scan_until_found(phone_path);
  central.connect(phone_path);
  // Only the secret differs: key, nonce and name are those of the real exchange. The refusal can
  // therefore be pinned to the mac.
  const auto other = *pair::pair_request(pair::Secret{1}, desktop.key.jwk(), desktop.exchange.nonce, "Test PC");
  central.write(phone_path, other);
  ASSERT_TRUE(bluez.wait_until([](const Records& r) { return !events(r, "link-lost").empty(); }));
  EXPECT_EQ(last_event(bluez, "pair-request"), "mac does not match");
  EXPECT_EQ(last_event(bluez, "link-lost"), "the phone refused the request");
  EXPECT_TRUE(central.notified(phone_path).empty()) << "nothing notified, no user asked";
  // The scan has already left advertisements on record, so only those from this index on count.
  // With 5 on record, index 5 is the first new one.
  const auto found = events(bluez.records(), "advertisement").size();
  ASSERT_TRUE(bluez.wait_until([&](const Records& r) {
    for (std::size_t i = found; i < events(r, "advertisement").size(); ++i)
      if (events(r, "advertisement")[i].path == phone_path) return true;
    return false;
  })) << "the phone advertises again";
}

TEST(FakePairingScenarios, ADecoyWithTheTagAnswersGarbageOrNothingAndThePhoneStillPairs) {
  for (const std::string scenario : {"pair-decoy-garbage", "pair-decoy-silent"}) {
    SCOPED_TRACE(scenario);
    FakeBluez bluez({scenario, {}});
    Desktop desktop;
    show_code(bluez, desktop);
    Central central(bluez);
    central.scan_until_found(decoy_path);
    // The lambda captures this copy by reference, and the wait below replaces it on each poll.
    // Positions are indexes into the full record list, so a smaller one means an earlier event; -1
    // means not found.
    auto records = bluez.records();
    const auto found = [&](const std::string& path) {
      for (std::size_t i = 0; i < records.size(); ++i)
        if (records[i].member == "device-found" && records[i].path == path) return static_cast<int>(i);
      return -1;
    };
    ASSERT_TRUE(bluez.wait_until([&](const Records& r) {
      records = r;
      return found(phone_path) >= 0;
    }));
    EXPECT_LT(found(decoy_path), found(phone_path)) << "the decoy is heard first";

    central.connect(decoy_path);
    central.write(decoy_path, desktop.exchange.request);
    ASSERT_TRUE(bluez.wait_until([](const Records& r) { return !events(r, "decoy-request").empty(); }));
    if (scenario == "pair-decoy-garbage") {
      // The decoy's request event does not show that its answer has arrived, so the notification
      // gets a wait of its own.
      ASSERT_TRUE(central.wait_for_notifications(decoy_path, 1));
      EXPECT_EQ(central.notified(decoy_path).front(), (Bytes{'b', 'a', 'd'}));
    }
    // The silent decoy has no notification, so empty bytes take its place. Neither garbage nor
    // emptiness may pass for a wait signal, not even a forged one.
    EXPECT_EQ(pair::read_wait_signal(desktop.exchange, central.notified(decoy_path).empty()
                                                           ? Bytes{}
                                                           : central.notified(decoy_path).front()),
              pair::WaitSignal::not_one);

    central.connect(phone_path);
    // The very request the decoy received is sent again, which shows that a wrong answer does not
    // use up the exchange.
    central.write(phone_path, desktop.exchange.request);
    ASSERT_TRUE(bluez.wait_until([](const Records& r) { return !events(r, "pieces-sent").empty(); }));
    auto verdict = reply_of(desktop.exchange, central.notified(phone_path));
    ASSERT_TRUE(verdict) << verdict.error().message;
    EXPECT_TRUE(std::holds_alternative<pair::Accepted>(*verdict));
  }
}

TEST(FakePairingScenarios, AfterALinkDropThePhoneSendsItsPiecesAgainOnTheNewLink) {
  struct Case {
    const char* scenario;
    std::size_t sends;  // pieces-sent events: before the drop and after it
  };
  // In pair-drops-after-wait the link goes before any pieces are sent, leaving one send on the new
  // link. In pair-drops they go out once on each link, making two.
  for (const auto& c : {Case{"pair-drops-after-wait", 1}, Case{"pair-drops", 2}}) {
    SCOPED_TRACE(c.scenario);
    FakeBluez bluez({c.scenario, {"--piece-size", "60"}});
    Desktop desktop;
    show_code(bluez, desktop);
    Central central(bluez);
    central.scan_until_found(phone_path);
    central.connect(phone_path);
    central.write(phone_path, desktop.exchange.request);
    ASSERT_TRUE(bluez.wait_until([](const Records& r) { return !events(r, "link-lost").empty(); }));
    if (std::string(c.scenario) == "pair-drops-after-wait") {
      // Waiting for pieces-held first gives the next check its meaning: the phone has got as far
      // as its pieces and still sent none.
      ASSERT_TRUE(bluez.wait_until([](const Records& r) { return !events(r, "pieces-held").empty(); }));
      EXPECT_TRUE(events(bluez.records(), "pieces-sent").empty());
    }
    // The notify session is kept over the drop: the new link subscribes again by itself.
    central.connect(phone_path, false);
    ASSERT_TRUE(bluez.wait_until([&](const Records& r) { return events(r, "pieces-sent").size() == c.sends; }));
    // The list spans both links, so in pair-drops reply_of meets the first link's pieces before
    // the repeated ones.
    auto verdict = reply_of(desktop.exchange, central.notified(phone_path));
    ASSERT_TRUE(verdict) << verdict.error().message;
    EXPECT_TRUE(std::holds_alternative<pair::Accepted>(*verdict));
  }
}

}  // namespace
}  // namespace tavolet::fake
