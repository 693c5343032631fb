// One pairing from code to record, in process, against the fake BlueZ daemon's pairing
// phone: the record is in devices.json before the phone's Disconnect is answered, the
// desktop is told, and nothing but the outcome's line is logged at info (never the
// code); every refusal, an expired code and a cancelled pairing leave devices.json as
// it was; a phone advertising another code's tag is never connected.
#include "core/pair_session/session.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "core/pair/desktop_key.hpp"
#include "core/store/device_file.hpp"
#include "harness.hpp"
#include "log_capture.hpp"
#include "notifications_harness.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_home.hpp"

namespace tavolet::pair {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fake::calls;
using fake::events;
using fake::FakeBluez;
using fake::Records;

const std::string phone_path = "/org/bluez/hci0/dev_C4_7A_21_3B_5E_90";

// A devices.json of the user's own layout, which a failed pairing must leave byte for byte.
const std::string earlier_devices =
    "[\n  {\"device_id\": \"old-phone\", \"pc_name\": \"desk\", \"windows_public_key_jwk\": \"{}\",\n"
    "   \"qes_cert_der\": [48, 1], \"paired_at\": 1, \"note\": \"kept\"}\n]\n";

std::string file_text(const fs::path& path) {
  return fs::exists(path) ? testing::read_file(path) : std::string("<missing>");
}

struct Run {
  Result<Paired> outcome = fail("not run");
  std::vector<ble::PairingStep> steps;
};

// Two threads on an io_context that stays up until the test is done with it: the
// desktop notifications' bus connection lives as long as the process would.
struct Workers {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::thread a{[this] { io.run(); }}, b{[this] { io.run(); }};
  ~Workers() {
    io.stop();
    a.join();
    b.join();
  }
};

// Once the run has ended, its link's end has been carried out too: the daemon saw its
// connection leave (a scan stopped, a phone let go).
void wait_for_link_end(const FakeBluez& bluez, std::size_t left_before) {
  EXPECT_TRUE(bluez.wait_until([&](const Records& r) { return events(r, "client-left").size() > left_before; }));
}

// The session's run until it ends; `bluez`: it opens a link, whose end is awaited too.
Run run_to_end(Session& session, const FakeBluez* bluez) {
  const std::size_t left_before = bluez ? events(bluez->records(), "client-left").size() : 0;
  Workers workers;
  Run out;
  auto done = asio::co_spawn(workers.io, session.run([&out](ble::PairingStep step) { out.steps.push_back(step); }),
                             asio::use_future);
  out.outcome = done.get();
  if (bluez) wait_for_link_end(*bluez, left_before);
  return out;
}

// The session's run on a strand, cancelled once `cancel_when` holds of the daemon's records.
Run run_cancelled(Session& session, const FakeBluez& bluez, const std::function<bool(const Records&)>& cancel_when) {
  Workers workers;
  auto strand = asio::make_strand(workers.io);
  asio::cancellation_signal cancel;
  Run out;
  auto done = asio::co_spawn(strand, session.run([&out](ble::PairingStep step) { out.steps.push_back(step); }),
                             asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  EXPECT_TRUE(bluez.wait_until(cancel_when));
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  out.outcome = done.get();
  wait_for_link_end(bluez, 0);
  return out;
}

class PairingSession : public ::testing::Test {
 protected:
  fs::path data_dir() const { return home.path() / "data"; }
  fs::path devices() const { return data_dir() / "devices.json"; }
  void SetUp() override { fs::create_directories(data_dir()); }

  testing::TempHome home;
};

TEST_F(PairingSession, WritesTheRecordBeforeTheDisconnectIsAnsweredAndTellsTheDesktop) {
  // BlueZ takes its time over the Disconnect: here it would answer after a minute.
  FakeBluez bluez({"pair", {"--cn", "Zoë & <Co>", "--disconnect-reply-delay-ms", "60000"}, true, true});
  fake::FakeNotifications notifications(bluez.bus_address(), bluez.directory());
  fake::LogCapture logs({"pair", "ble", "store", "notify"});
  auto session = Session::start(data_dir());
  ASSERT_TRUE(session) << session.error().message;
  const std::string code = session->code().text;
  const std::string secret_text = code.substr(code.find("s=") + 2, 22);
  bluez.write_pair_code(code);

  Workers workers;
  auto strand = asio::make_strand(workers.io);
  asio::cancellation_signal cancel;
  std::vector<ble::PairingStep> steps;
  std::promise<Paired> recorded;
  auto heard = recorded.get_future();
  auto done = asio::co_spawn(
      strand,
      session->run([&](ble::PairingStep step) { steps.push_back(step); },
                   [&](const Paired& paired) { recorded.set_value(paired); }),
      asio::bind_cancellation_slot(cancel.slot(), asio::use_future));

  // The Disconnect is asked for and unanswered: the phone is in the file already, and
  // the caller has heard so.
  ASSERT_TRUE(bluez.wait_until([](const Records& r) { return !calls(r, "Device1.Disconnect").empty(); }));
  const std::string written = file_text(devices());
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout) << "the run waits for the Disconnect's answer";
  ASSERT_EQ(heard.wait_for(0s), std::future_status::ready) << "told of the record only after the Disconnect";
  EXPECT_EQ(heard.get().device_id, "fake-phone-1");
  struct stat st {};
  ASSERT_EQ(::stat(devices().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto records = parse_device_file(written);
  ASSERT_TRUE(records) << written;
  ASSERT_EQ(records->size(), 1u);
  const auto& record = (*records)[0];
  EXPECT_EQ(record.device_id, "fake-phone-1");
  EXPECT_EQ(record.pc_name, session->computer_name());
  auto key = DesktopKey::load_or_create(data_dir());
  ASSERT_TRUE(key);
  EXPECT_EQ(record.windows_public_key_jwk, key->jwk());
  EXPECT_FALSE(record.qes_cert_der.empty());
  EXPECT_FALSE(record.last_unlock_at.has_value());
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  EXPECT_LE(record.paired_at, now.count());
  EXPECT_GT(record.paired_at, now.count() - 600);

  // The outcome stands when the wait for the Disconnect is given up.
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  auto outcome = done.get();
  wait_for_link_end(bluez, 0);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->device_id, "fake-phone-1");
  EXPECT_EQ(outcome->common_name, "Zoë & <Co>");
  EXPECT_EQ(outcome->addition, Addition::appended);
  EXPECT_EQ(steps, (std::vector<ble::PairingStep>{ble::PairingStep::waiting_for_phone, ble::PairingStep::connecting,
                                                  ble::PairingStep::waiting_for_confirmation}));
  EXPECT_EQ(file_text(devices()), written);

  ASSERT_TRUE(notifications.wait_until([](const auto& shown) { return !shown.empty(); }));
  auto shown = notifications.shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].summary, "Phone paired");
  EXPECT_EQ(shown[0].body, "Phone paired: Zoë &amp; &lt;Co&gt;");

  EXPECT_EQ(logs.messages("pair", spdlog::level::info), std::vector<std::string>{"Paired Zoë & <Co> (fake-phone-1)"});
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.message.find(secret_text), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find("tavolet://"), std::string::npos) << line.message;
  }
}

struct OutcomeCase {
  const char* name;
  fake::FakeBluezOptions options;
  std::string devices_before;   // empty: no file
  std::string error;            // empty: paired
  std::optional<Addition> addition = std::nullopt;
  bool show_code = true;
  std::chrono::milliseconds lifetime = 5min;
};

TEST_F(PairingSession, OutcomesAndWhatTheyLeaveInDevicesJson) {
  const std::string repaired_before =
      "[{\"device_id\":\"fake-phone-1\",\"pc_name\":\"x\",\"windows_public_key_jwk\":\"{}\",\"qes_cert_der\":[1],"
      "\"paired_at\":1},\n {\"device_id\":\"b\",\"pc_name\":\"y\",\"windows_public_key_jwk\":\"{}\","
      "\"qes_cert_der\":[2],\"paired_at\":2}]";
  const OutcomeCase cases[] = {
      {"declined on the phone", {"pair-declined", {}}, earlier_devices, "The phone declined: Declined on the phone"},
      {"a mac made with another secret", {"pair-bad-mac", {}}, earlier_devices,
       "The phone's reply was not made for this code"},
      {"a proof over another digest", {"pair-bad-proof", {}}, "", "The phone's proof of its key does not verify"},
      {"pieces that disagree on their count", {"pair-second-count", {}}, earlier_devices,
       "The phone's reply is not valid: its pieces disagree on their number ("},
      {"an unusable devices.json", {"pair", {}}, "[{\"device_id\":", "Cannot use devices.json: "},
      {"the code expired before a phone used it", {"pair", {}}, earlier_devices,
       "The pairing code expired before a phone used it", std::nullopt, false, 300ms},
      {"a phone with another code's tag heard first", {"pair-other-tag", {}}, earlier_devices, "", Addition::appended},
      {"pieces out of order", {"pair-out-of-order", {"--piece-size", "60"}}, "", "", Addition::appended},
      {"a phone paired before", {"pair", {}}, repaired_before, "", Addition::replaced},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_dir());
    fs::create_directories(data_dir());
    if (!c.devices_before.empty()) std::ofstream(devices()) << c.devices_before;
    FakeBluez bluez(c.options);
    fake::LogCapture logs({"pair"});
    SessionSettings settings;
    settings.code_lifetime = c.lifetime;
    auto session = Session::start(data_dir(), settings);
    ASSERT_TRUE(session) << session.error().message;
    if (c.show_code) bluez.write_pair_code(session->code().text);
    auto run = run_to_end(*session, &bluez);
    auto records = bluez.records();
    // Only ever the phone with this code's tag.
    for (const auto& connect : calls(records, "Device1.Connect")) EXPECT_EQ(connect.path, phone_path);

    if (c.error.empty()) {
      ASSERT_TRUE(run.outcome) << run.outcome.error().message;
      EXPECT_EQ(run.outcome->device_id, "fake-phone-1");
      EXPECT_EQ(run.outcome->addition, c.addition);
      auto listed = parse_device_file(file_text(devices()));
      ASSERT_TRUE(listed);
      std::vector<std::string> ids;
      for (const auto& d : *listed) ids.push_back(d.device_id);
      if (c.addition == Addition::replaced) {
        EXPECT_EQ(ids, (std::vector<std::string>{"fake-phone-1", "b"}));
        EXPECT_TRUE(file_text(devices()).ends_with(repaired_before.substr(repaired_before.find(",\n {")))) << "kept";
      } else if (!c.devices_before.empty()) {
        EXPECT_EQ(ids, (std::vector<std::string>{"old-phone", "fake-phone-1"}));
      }
      EXPECT_EQ(logs.messages("pair", spdlog::level::info),
                std::vector<std::string>{"Paired Fake Phone (fake-phone-1)"});
    } else {
      ASSERT_FALSE(run.outcome);
      EXPECT_TRUE(run.outcome.error().message.starts_with(c.error)) << run.outcome.error().message;
      EXPECT_EQ(file_text(devices()), c.devices_before.empty() ? "<missing>" : c.devices_before);
      EXPECT_EQ(logs.messages("pair", spdlog::level::info),
                std::vector<std::string>{"Pairing failed: " + run.outcome.error().message});
    }
    // The phone that answered is let go again, whatever its answer.
    if (c.show_code) {
      EXPECT_EQ(calls(records, "Device1.Disconnect").size(), 1u);
    }

    // A code serves one pairing.
    auto again = run_to_end(*session, nullptr);
    ASSERT_FALSE(again.outcome);
    EXPECT_EQ(again.outcome.error().message, "The pairing code was used already");
    EXPECT_TRUE(again.steps.empty());
  }
}

TEST_F(PairingSession, CancelledPairingStopsTheScanLetsThePhoneGoAndWritesNothing) {
  struct CancelCase {
    const char* name;
    const char* scenario;
    bool show_code;
    const char* cancelled_after;
    bool connected;
  };
  const CancelCase cases[] = {
      {"waiting for the phone", "pair", false, "Adapter1.StartDiscovery", false},
      {"waiting for confirmation on the phone", "pair-silent", true, "GattCharacteristic1.WriteValue", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(devices()) << earlier_devices;
    FakeBluez bluez({c.scenario, {}, true, true});
    fake::LogCapture logs({"pair"});
    auto session = Session::start(data_dir());
    ASSERT_TRUE(session) << session.error().message;
    if (c.show_code) bluez.write_pair_code(session->code().text);
    const std::string member = c.cancelled_after;
    auto run = run_cancelled(*session, bluez, [&](const Records& r) { return !calls(r, member).empty(); });
    ASSERT_FALSE(run.outcome);
    EXPECT_EQ(run.outcome.error().message, "Pairing cancelled");
    EXPECT_EQ(logs.messages("pair", spdlog::level::info), std::vector<std::string>{"Pairing cancelled"});
    EXPECT_EQ(file_text(devices()), earlier_devices);

    ASSERT_TRUE(bluez.wait_until([](const Records& r) { return !events(r, "client-left").empty(); }));
    auto records = bluez.records();
    EXPECT_EQ(calls(records, "StopDiscovery").size(), 1u);
    EXPECT_EQ(events(records, "discovery-session-ended").size(), 1u);
    EXPECT_EQ(calls(records, "Device1.Connect").size(), c.connected ? 1u : 0u);
    EXPECT_EQ(calls(records, "Device1.Disconnect").size(), c.connected ? 1u : 0u);
  }
}

TEST_F(PairingSession, AnUnusableDesktopKeyStopsItBeforeAnyCodeIsShown) {
  fs::create_directories(data_dir() / desktop_key_file);
  auto session = Session::start(data_dir());
  ASSERT_FALSE(session);
  EXPECT_TRUE(session.error().message.starts_with("Cannot use " + (data_dir() / desktop_key_file).string() + ": "))
      << session.error().message;
}

}  // namespace
}  // namespace tavolet::pair
