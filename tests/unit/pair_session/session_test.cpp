// One pairing from code to record, in process, against the fake BlueZ daemon's pairing
// phone (version 2): the phone is found among decoys that copy its tag, the record is
// in devices.json (and in the running program's store) before the phone's Disconnect is
// answered, the phone hears an outcome it can verify, and nothing but the outcome's line
// is logged at info (never the code, its secret, a label or a mac). Every refusal, an
// expired code, a replacement answered No and a cancelled pairing leave devices.json as
// it was; what the phone is told follows the verdict.
#include "core/pair_session/session.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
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
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "core/pair/desktop_key.hpp"
#include "core/store/device_addition.hpp"
#include "core/store/device_file.hpp"
#include "harness.hpp"
#include "log_capture.hpp"
#include "notifications_harness.hpp"
#include "tests/support/certificates.hpp"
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

// The daemon's records name a peripheral by its object path, so these two tell which one was
// connected or let go.
const std::string phone_path = "/org/bluez/hci0/dev_C4_7A_21_3B_5E_90";
const std::string decoy_path = "/org/bluez/hci0/dev_3C_4D_5E_6F_70_81";

// A devices.json of the user's own layout, which a failed pairing must leave byte for byte.
const std::string earlier_devices =
    "[\n  {\"device_id\": \"old-phone\", \"pc_name\": \"desk\", \"windows_public_key_jwk\": \"{}\",\n"
    "   \"qes_cert_der\": [48, 1], \"paired_at\": 1, \"note\": \"kept\"}\n]\n";

// An absent file gets a text of its own, so one comparison covers both the missing file and the
// file with contents, and an empty file is not mistaken for a missing one.
std::string file_text(const fs::path& path) {
  return fs::exists(path) ? testing::read_file(path) : std::string("<missing>");
}

// The user's file with a second entry for the fake phone's deviceId, holding `der`.
std::string devices_with_fake_phone(const std::vector<uint8_t>& der) {
  std::string text = "[\n  {\"device_id\": \"old-phone\", \"pc_name\": \"desk\", \"windows_public_key_jwk\": \"{}\",\n"
                     "   \"qes_cert_der\": [48, 1], \"paired_at\": 1},\n  ";
  // The entry is written by the program's own device_element, with a fixed paired_at, so that two
  // texts made by this function differ only in the certificate.
  text += device_element(PairedDevice{"fake-phone-1", "desk", "{}", der, 1'715'556'600, std::nullopt});
  return text + "\n]\n";
}

// The outcomes are kept in the order the phone recorded them. A detail reads "paired ok", or
// "refused ok: " followed by the reason.
std::vector<std::string> outcomes_heard(const Records& records) {
  std::vector<std::string> out;
  for (const auto& event : events(records, "pair-outcome")) out.push_back(event.detail);
  return out;
}

// Two threads on an io_context that stays up until the test is done with it: the
// desktop notifications' bus connection lives as long as the process would.
struct Workers {
  // Members are built in the order they are declared, so the threads must stay last: they call
  // run() at once and need the context. Without the guard, run() would return as soon as there was
  // no work.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::thread a{[this] { io.run(); }}, b{[this] { io.run(); }};
  ~Workers() {
    // The guard is still alive at this point, so run() returns only because of stop(). Both
    // threads must be joined before the context goes, and destroying a thread that is still
    // joinable would end the process.
    io.stop();
    a.join();
    b.join();
  }
};

// What the replacement question was asked, and how it answers: Yes, No, or never
// (until it is cancelled).
struct Asker {
  enum class Answer { yes, no, never } answer = Answer::no;
  std::vector<Replacement> asked;  // read once the run has ended
  // Set on a worker thread while the test thread may be polling it, hence atomic. The other fields
  // are plain and have to wait for the end of the run.
  std::atomic<bool> asking = false;
  bool cancelled = false;

  AskReplace hook() {
    // The lambda holds a pointer to this object, so the asker must outlive the run.
    return [this](Replacement replacement) -> asio::awaitable<bool> {
      asked.push_back(std::move(replacement));
      asking = true;
      if (answer != Answer::never) co_return answer == Answer::yes;
      // The hour is never meant to pass: the wait ends when it is cancelled, which arrives as an
      // exception from async_wait.
      asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
      try {
        co_await forever.async_wait(asio::use_awaitable);
      } catch (const boost::system::system_error&) {
        cancelled = true;
        // Passed on after being noted, so that the session sees the cancellation just as it would
        // from a real question.
        throw;
      }
      co_return true;
    };
  }
};

// What one run left behind. The outcome starts as a failure, so a run that never finished cannot
// pass for a success, and recorded stays empty unless the session reports a record.
struct Run {
  Result<Paired> outcome = fail("not run");
  std::vector<Step> steps;
  std::optional<Paired> recorded;
};

// The session's run on a strand until it ends, or until `cancel_when` holds of the
// daemon's records, then cancelled; the daemon has seen the run's connections leave.
Run run_session(Session& session, const FakeBluez& bluez, Asker* asker = nullptr,
                std::function<bool(const Records&)> cancel_when = {}) {
  Workers workers;
  // A cancellation signal must not be emitted while the coroutine is using its slot on another
  // thread. With two workers that could happen, so the run and the emit below share this strand.
  auto strand = asio::make_strand(workers.io);
  asio::cancellation_signal cancel;
  Run out;
  RunHooks hooks;
  // The hooks write to out without a lock. That holds because out is read only after done.get()
  // has returned.
  hooks.on_step = [&out](Step step) { out.steps.push_back(step); };
  hooks.on_recorded = [&out](const Paired& paired) { out.recorded = paired; };
  if (asker) hooks.ask_replace = asker->hook();
  auto done = asio::co_spawn(strand, session.run(std::move(hooks)),
                             asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  if (cancel_when) {
    // The daemon must have seen the chosen moment before the cancellation is sent, otherwise the
    // run might be stopped in an earlier phase than the case is about.
    EXPECT_TRUE(bluez.wait_until(cancel_when));
    asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  }
  out.outcome = done.get();
  // Every session the run opened with the daemon has been closed.
  EXPECT_TRUE(bluez.wait_until([](const Records& r) {
    // Each discovery is matched with the departure of the same bus client. Waiting for this here
    // means that records read afterwards already hold the end of the run.
    for (const auto& start : calls(r, "StartDiscovery"))
      if (fake::index_of(r, "event", "client-left", start.sender) < 0) return false;
    return true;
  }));
  return out;
}

// Where the first call of `member` on `path` is in the records; -1: none.
int position(const Records& records, std::string_view member, std::string_view path) {
  // Matching the end of the name lets callers leave out the front of the interface:
  // "Device1.Connect" finds a call recorded under a longer name.
  for (std::size_t i = 0; i < records.size(); ++i)
    if (records[i].kind == "call" && records[i].member.ends_with(member) && records[i].path == path)
      return static_cast<int>(i);
  return -1;
}

// Each test gets its own home, and the session works in a directory below it that SetUp makes
// beforehand.
class PairingSession : public ::testing::Test {
 protected:
  fs::path data_dir() const { return home.path() / "data"; }
  fs::path devices() const { return data_dir() / "devices.json"; }
  void SetUp() override { fs::create_directories(data_dir()); }

  testing::TempHome home;
};

TEST_F(PairingSession, RecordsThePhoneBeforeTheDisconnectIsAnsweredAndTellsItTheOutcome) {
  // BlueZ takes its time over the Disconnect: here it would answer after a minute.
  FakeBluez bluez({"pair", {"--cn", "Zoë & <Co>", "--disconnect-reply-delay-ms", "60000"}, true, true});
  // It joins the bus that the fake BlueZ already runs on, so the session's notification and its
  // Bluetooth calls reach the two fakes over one bus.
  fake::FakeNotifications notifications(bluez.bus_address(), bluez.directory());
  fake::LogCapture logs({"pair", "ble", "store", "notify"});
  // The running program's store, which no watch follows here.
  auto store = std::make_shared<AsyncMutex<DeviceStore>>(devices());
  SessionSettings settings;
  settings.store = store;
  auto session = Session::start(data_dir(), settings);
  ASSERT_TRUE(session) << session.error().message;
  const std::string code = session->code().text;
  ASSERT_TRUE(code.starts_with("tavolet://pair?v=2&s=")) << code;
  // The secret is 16 bytes, or 128 bits. At 6 bits a character and without padding, that makes 22
  // characters of base64.
  const std::string secret_text = code.substr(code.find("s=") + 2, 22);
  // This stands for the phone scanning the code: until it is written, the fake phone has nothing
  // to make its tag from.
  bluez.write_pair_code(code);

  Workers workers;
  auto strand = asio::make_strand(workers.io);
  asio::cancellation_signal cancel;
  std::vector<Step> steps;
  // A promise, because the test thread asks for the record while the run is still going. It can be
  // set just once, so a second report would throw.
  std::promise<Paired> recorded;
  auto heard = recorded.get_future();
  RunHooks hooks;
  // Written from the strand without a lock, so the steps are looked at only after done.get().
  hooks.on_step = [&](Step step) { steps.push_back(step); };
  hooks.on_recorded = [&](const Paired& paired) { recorded.set_value(paired); };
  auto done = asio::co_spawn(strand, session->run(std::move(hooks)),
                             asio::bind_cancellation_slot(cancel.slot(), asio::use_future));

  // The Disconnect is asked for and unanswered: the phone is in the file and in the
  // store already, the caller has heard so, and the phone has its outcome.
  ASSERT_TRUE(bluez.wait_until([](const Records& r) { return !calls(r, "Device1.Disconnect").empty(); }));
  // Read while the Disconnect is still unanswered, and compared with the file again after the
  // cancellation to show that nothing was rewritten.
  const std::string written = file_text(devices());
  // A wait of zero polls the future without blocking: a timeout here means that the run has not
  // ended.
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout) << "the run waits for the Disconnect's answer";
  ASSERT_EQ(heard.wait_for(0s), std::future_status::ready) << "told of the record only after the Disconnect";
  EXPECT_EQ(heard.get().device_id, "fake-phone-1");
  auto records = bluez.records();
  EXPECT_EQ(outcomes_heard(records), std::vector<std::string>{"paired ok"}) << "verified with the desktop key";
  // An event that is missing has a negative index and would pass this comparison too. The check
  // above, that the outcome was heard, is what rules that out.
  EXPECT_LT(fake::index_of(records, "event", "pair-outcome"), fake::index_of(records, "call", "Device1.Disconnect"));
  // The outcome is the last write, and it is of the kind the peripheral acknowledges. The 13
  // characters are "type=request" and the space after it.
  EXPECT_EQ(calls(records, "WriteValue").back().detail.substr(0, 13), "type=request ");
  struct stat st {};
  ASSERT_EQ(::stat(devices().c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits along with the permissions,
  // so an unexpected one of those would show as well.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto listed = parse_device_file(written);
  ASSERT_TRUE(listed) << written;
  ASSERT_EQ(listed->size(), 1u);
  const auto& record = (*listed)[0];
  EXPECT_EQ(record.device_id, "fake-phone-1");
  EXPECT_EQ(record.pc_name, session->computer_name());
  // Session::start has already used this directory, so this reads the key the session worked with,
  // and the record must hold its public half.
  auto key = DesktopKey::load_or_create(data_dir());
  ASSERT_TRUE(key);
  EXPECT_EQ(record.windows_public_key_jwk, key->jwk());
  EXPECT_FALSE(record.qes_cert_der.empty());
  EXPECT_FALSE(record.last_unlock_at.has_value());
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // The clock is read after the record was written, so paired_at cannot be later. The ten minutes
  // below it leave room for a slow machine.
  EXPECT_LE(record.paired_at, now.count());
  EXPECT_GT(record.paired_at, now.count() - 600);
  {
    // The lock is awaited on the workers while the test thread blocks in get(). The braces give
    // the guard back before the test goes on.
    auto guard = asio::co_spawn(workers.io, store->lock(), asio::use_future).get();
    EXPECT_EQ(guard->devices(), *listed) << "the store read the file again";
  }

  // The outcome stands when the wait for the Disconnect is given up.
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  // The cancellation arrives after the phone was recorded and told, so the result must be the
  // pairing, not a cancelled run.
  auto outcome = done.get();
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->device_id, "fake-phone-1");
  EXPECT_EQ(outcome->common_name, "Zoë & <Co>");
  EXPECT_EQ(outcome->addition, Addition::appended);
  EXPECT_FALSE(outcome->renewed);
  EXPECT_TRUE(outcome->phone_told);
  EXPECT_EQ(paired_text(*outcome), "Paired Zoë & <Co>");
  // No step stands for the record or for the Disconnect, so a pairing without trouble shows just
  // these three.
  EXPECT_EQ(steps, (std::vector<Step>{Step::waiting_for_phone, Step::connecting, Step::waiting_for_confirmation}));
  EXPECT_EQ(file_text(devices()), written);

  // The notification travels over the bus on its own and may arrive after the run has ended, so it
  // is waited for.
  ASSERT_TRUE(notifications.wait_until([](const auto& shown) { return !shown.empty(); }));
  auto shown = notifications.shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].summary, "Phone paired");
  // Notification bodies may hold markup, so the name is escaped here: & becomes &amp; and <
  // becomes &lt;. The log line and paired_text carry it as the phone gave it.
  EXPECT_EQ(shown[0].body, "Phone paired: Zoë &amp; &lt;Co&gt;");

  // The whole list is compared, so one extra line at info would fail the test even if it gave
  // nothing away.
  EXPECT_EQ(logs.messages("pair", spdlog::level::info), std::vector<std::string>{"Paired Zoë & <Co> (fake-phone-1)"});
  // Nothing secret in any line: the code, its secret, a label, a mac the phone sent.
  std::vector<std::string> secrets{secret_text, "tavolet://", "tavolet-pair-v2"};
  for (const auto& event : events(records, "pair-reply")) {
    // The search text is 7 characters long, so the mac starts 7 further on. Its first 20
    // characters are enough to recognise it in a log line, even if the line cuts it short.
    auto at = event.detail.find("\"mac\":\"");
    if (at != std::string::npos) secrets.push_back(event.detail.substr(at + 7, 20));
  }
  for (const auto& line : logs.lines())
    for (const auto& secret : secrets) EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
}

// One row of the table below. The fields with defaults describe an ordinary pairing whose code was
// scanned, so a row spells out just what differs.
struct OutcomeCase {
  const char* name;
  fake::FakeBluezOptions options;
  std::string devices_before;  // empty: no file
  std::string error;           // empty: paired
  std::vector<std::string> told;  // the outcomes the phone heard
  std::vector<Step> steps = {Step::waiting_for_phone, Step::connecting, Step::waiting_for_confirmation};
  std::optional<Addition> addition = std::nullopt;
  std::chrono::milliseconds lifetime = 5min;
  // False leaves the fake phone without the code, so no peripheral carries the right tag and the
  // run ends when the code does.
  bool scan_code = true;
  // False when the pairing is recorded but the link is gone before the outcome can be delivered.
  // The record stands all the same.
  bool phone_told = true;
};

TEST_F(PairingSession, OutcomesWhatThePhoneIsToldAndWhatDevicesJsonKeeps) {
  const std::vector<Step> found = {Step::waiting_for_phone, Step::connecting, Step::waiting_for_confirmation};
  // After a dropped link the session connects again and goes back to waiting for the confirmation.
  // It does not start over with the search.
  const std::vector<Step> reconnected = {Step::waiting_for_phone, Step::connecting, Step::waiting_for_confirmation,
                                         Step::reconnecting, Step::waiting_for_confirmation};
  // The told column follows the reply's mac. Where the mac does not fit the code, the phone hears
  // nothing. A bad proof or an unusable certificate is answered with the reason. Trouble with
  // devices.json is told in general words, while the caller's error names the file.
  const OutcomeCase cases[] = {
      {"declined on the phone", {"pair-declined", {}}, earlier_devices, "The phone declined: Declined on the phone",
       {}},
      {"declined, its mac made with another secret", {"pair-declined-bad-mac", {}}, earlier_devices,
       "The phone's reply was not made for this code", {}},
      {"a reply mac made with another secret", {"pair-bad-mac", {}}, earlier_devices,
       "The phone's reply was not made for this code", {}},
      {"a proof over another digest", {"pair-bad-proof", {}}, "", "The phone's proof of its key does not verify",
       {"refused ok: The phone's proof of its key does not verify"}},
      {"an EC key on another curve", {"pair-other-curve", {}}, earlier_devices,
       "The phone's certificate cannot be used: its key is on the curve 1.3.132.0.10, not on P-256, P-384 or P-521",
       {"refused ok: The phone's certificate cannot be used: its key is on the curve 1.3.132.0.10, not on P-256, "
        "P-384 or P-521"}},
      {"pieces that disagree on their number", {"pair-second-count", {}}, earlier_devices,
       "The phone's reply is not valid: its pieces disagree on their number (", {}},
      {"an unusable devices.json", {"pair", {}}, "[{\"device_id\":", "Cannot use devices.json: ",
       {"refused ok: The computer could not record the pairing"}},
      {"the code expired before a phone used it", {"pair", {}}, earlier_devices,
       "The pairing code expired before a phone used it", {}, {Step::waiting_for_phone}, std::nullopt, 300ms, false},
      {"a phone with another code's tag heard first", {"pair-other-tag", {}}, earlier_devices, "", {"paired ok"}, found,
       Addition::appended},
      {"pieces out of order", {"pair-out-of-order", {"--piece-size", "60"}}, "", "", {"paired ok"}, found,
       Addition::appended},
      {"the link dropped after the wait signal", {"pair-drops-after-wait", {}}, "", "", {"paired ok"}, reconnected,
       Addition::appended},
      {"the link dropped halfway through the reply", {"pair-drops", {"--piece-size", "60"}}, "", "", {"paired ok"},
       reconnected, Addition::appended},
      {"the link dropped right after the reply", {"pair-drops-after-reply", {}}, "", "", {}, found, Addition::appended,
       5min, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The desktop key goes as well, so no row depends on what an earlier one left behind.
    fs::remove_all(data_dir());
    fs::create_directories(data_dir());
    // A row with no earlier text gets no file at all, which checks that the session creates one
    // when it succeeds and leaves none when it fails.
    if (!c.devices_before.empty()) std::ofstream(devices()) << c.devices_before;
    FakeBluez bluez(c.options);
    fake::LogCapture logs({"pair"});
    SessionSettings settings;
    settings.code_lifetime = c.lifetime;
    auto session = Session::start(data_dir(), settings);
    ASSERT_TRUE(session) << session.error().message;
    if (c.scan_code) bluez.write_pair_code(session->code().text);
    auto run = run_session(*session, bluez);
    // Taken once, before the second run at the end of the loop, so the checks below see the first
    // run alone.
    auto records = bluez.records();
    // Only ever the phone with this code's tag.
    for (const auto& connect : calls(records, "Device1.Connect")) EXPECT_EQ(connect.path, phone_path);
    EXPECT_EQ(outcomes_heard(records), c.told);
    EXPECT_EQ(run.steps, c.steps);

    if (c.error.empty()) {
      ASSERT_TRUE(run.outcome) << run.outcome.error().message;
      EXPECT_EQ(run.outcome->device_id, "fake-phone-1");
      EXPECT_EQ(run.outcome->addition, c.addition);
      EXPECT_EQ(run.outcome->phone_told, c.phone_told);
      EXPECT_EQ(paired_text(*run.outcome),
                c.phone_told ? "Paired Fake Phone" : "Paired Fake Phone; the phone was not told");
      auto listed = parse_device_file(file_text(devices()));
      ASSERT_TRUE(listed);
      std::vector<std::string> ids;
      for (const auto& d : *listed) ids.push_back(d.device_id);
      // A new phone goes after the entries already there, whose order stays as it was.
      const std::vector<std::string> expected_ids =
          c.devices_before.empty() ? std::vector<std::string>{"fake-phone-1"}
                                   : std::vector<std::string>{"old-phone", "fake-phone-1"};
      EXPECT_EQ(ids, expected_ids);
      std::vector<std::string> logged{"Paired Fake Phone (fake-phone-1)"};
      // Asking for info brings the levels above it too, so the warning appears in the same list,
      // after the line about the pairing.
      if (!c.phone_told) logged.push_back("Paired Fake Phone; the phone was not told");  // a warning
      EXPECT_EQ(logs.messages("pair", spdlog::level::info), logged);
    } else {
      ASSERT_FALSE(run.outcome);
      // Only the beginning is compared, because some messages go on with details that the table
      // leaves out, such as the text after "Cannot use devices.json: ".
      EXPECT_TRUE(run.outcome.error().message.starts_with(c.error)) << run.outcome.error().message;
      // The hook for a record must stay silent on failure, otherwise a caller would announce a
      // phone that is not in the file.
      EXPECT_FALSE(run.recorded);
      EXPECT_EQ(file_text(devices()), c.devices_before.empty() ? "<missing>" : c.devices_before);
      EXPECT_EQ(logs.messages("pair", spdlog::level::info),
                std::vector<std::string>{"Pairing failed: " + run.outcome.error().message});
    }
    // The phone that answered is let go again, whatever its answer, its answer awaited.
    if (c.scan_code) {
      ASSERT_EQ(calls(records, "Device1.Disconnect").size(), 1u);
      // The dash marks an ordinary call. One sent without wanting an answer is recorded as
      // "no-reply-expected", as the decoy and cancellation tests show.
      EXPECT_EQ(calls(records, "Device1.Disconnect")[0].detail, "-");
    }

    // A code serves one pairing.
    Workers workers;
    // The same session is run once more. It must refuse whether the first run paired, failed or
    // ran out of time, so a new attempt needs a new session and a new code.
    auto again = asio::co_spawn(workers.io, session->run(RunHooks{}), asio::use_future).get();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "The pairing code was used already");
  }
}

TEST_F(PairingSession, DecoysWithTheCopiedTagArePassedOverAndThePhonePairsWithTheSameCode) {
  struct Case {
    const char* name;
    const char* scenario;
    const char* passed_over_on;  // the decoy's event that shows what it did
  };
  const Case cases[] = {
      {"a decoy that answers garbage", "pair-decoy-garbage", "decoy-request"},
      {"a decoy that says nothing", "pair-decoy-silent", "decoy-request"},
      {"a peripheral whose wait signal is not made with the code", "pair-wait-bad-mac", "wait-signal-sent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_dir());
    fs::create_directories(data_dir());
    FakeBluez bluez({c.scenario, {}});
    fake::LogCapture logs({"pair"});
    SessionSettings settings;
    // A silent decoy holds the session for this long before it is passed over, so a short limit
    // keeps the test quick.
    settings.wait_signal_limit = 2s;
    // The forged wait signal leaves no phone: the code runs out.
    if (std::string(c.scenario) == "pair-wait-bad-mac") settings.code_lifetime = 10s;
    auto session = Session::start(data_dir(), settings);
    ASSERT_TRUE(session) << session.error().message;
    bluez.write_pair_code(session->code().text);
    auto run = run_session(*session, bluez);
    auto records = bluez.records();
    // Without this the test could pass although the decoy never took part, for instance if the
    // phone had been found first.
    ASSERT_FALSE(events(records, c.passed_over_on).empty());

    if (std::string(c.scenario) == "pair-wait-bad-mac") {
      // The phone itself sent a forged wait signal: it is no wait signal, the only
      // peripheral with the tag is passed over, and the code runs out unused.
      ASSERT_FALSE(run.outcome);
      EXPECT_EQ(run.outcome.error().message, "The pairing code expired before a phone used it");
      EXPECT_EQ(file_text(devices()), "<missing>");
      EXPECT_TRUE(outcomes_heard(records).empty());
      // The list ends with passed_over: the session goes on searching but does not connect to the
      // same peripheral a second time.
      EXPECT_EQ(run.steps, (std::vector<Step>{Step::waiting_for_phone, Step::connecting, Step::passed_over}));
      continue;
    }
    ASSERT_TRUE(run.outcome) << run.outcome.error().message;
    EXPECT_EQ(run.outcome->device_id, "fake-phone-1");
    EXPECT_EQ(outcomes_heard(records), std::vector<std::string>{"paired ok"});
    EXPECT_EQ(run.steps, (std::vector<Step>{Step::waiting_for_phone, Step::connecting, Step::passed_over,
                                            Step::connecting, Step::waiting_for_confirmation}));
    // The decoy was written the same request, let go without waiting for BlueZ, and
    // never connected again; the phone came after it.
    auto connects = calls(records, "Device1.Connect");
    // One connection for each peripheral. The assertion also guards the two indexes used below.
    ASSERT_EQ(connects.size(), 2u);
    EXPECT_EQ(connects[0].path, decoy_path);
    EXPECT_EQ(connects[1].path, phone_path);
    auto writes = calls(records, "WriteValue");
    ASSERT_GE(writes.size(), 2u);
    // The request depends on the code and not on who receives it, so passing over a decoy does not
    // use the code up.
    EXPECT_EQ(writes[0].detail, writes[1].detail) << "the same request, for the same code";
    auto disconnects = calls(records, "Device1.Disconnect");
    ASSERT_EQ(disconnects.size(), 2u);
    EXPECT_EQ(disconnects[0].path, decoy_path);
    // A decoy gets no chance to hold up the pairing: the session asks for the Disconnect and moves
    // on without its answer.
    EXPECT_EQ(disconnects[0].detail, "no-reply-expected");
    // The decoy is let go before the phone is connected, so the session deals with one peripheral
    // at a time.
    EXPECT_LT(position(records, "Device1.Disconnect", decoy_path), position(records, "Device1.Connect", phone_path));
  }
}

TEST_F(PairingSession, APhonePairedBeforeIsRenewedOrReplacedOnlyWhenTheUserSaysSo) {
  struct Case {
    const char* name;
    // True gives the old certificate the fake phone's own key. It still differs in its name and in
    // its bytes, so what makes a renewal is the key.
    bool same_key;
    std::optional<Asker::Answer> answer;  // nullopt: nobody to ask
    std::string error;                    // empty: paired
    bool renewed = false;
  };
  // The first row would answer No if it were asked, so its success shows that the same key raises
  // no question. The last three end alike: without a clear Yes, the old phone is kept.
  const Case cases[] = {
      {"the same key: renewed without a question", true, Asker::Answer::no, "", true},
      {"another key, answered Yes", false, Asker::Answer::yes, ""},
      {"another key, answered No", false, Asker::Answer::no, "The phone paired before was kept"},
      {"another key, no answer in time", false, Asker::Answer::never, "The phone paired before was kept"},
      {"another key, nobody to ask", false, std::nullopt, "The phone paired before was kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_dir());
    fs::create_directories(data_dir());
    FakeBluez bluez({"pair", {"--cn", "New Name"}});
    testing::CertificateSpec spec;
    spec.common_name = "Old Name";
    if (c.same_key) spec.key_pem = bluez.key_path();
    const std::string before = devices_with_fake_phone(testing::make_certificate(spec));
    std::ofstream(devices()) << before;
    SessionSettings settings;
    // Just the row that never answers should meet the limit. The others get 45 seconds, so that a
    // slow machine does not turn their answer into a timeout.
    settings.question_limit = c.answer == Asker::Answer::never ? 500ms : 45s;
    auto session = Session::start(data_dir(), settings);
    ASSERT_TRUE(session) << session.error().message;
    bluez.write_pair_code(session->code().text);
    Asker asker;
    if (c.answer) asker.answer = *c.answer;
    // With no asker the hook is left unset, which is how a caller with nobody to ask looks to the
    // session.
    auto run = run_session(*session, bluez, c.answer ? &asker : nullptr);
    auto records = bluez.records();

    if (c.same_key) {
      EXPECT_TRUE(asker.asked.empty());
    } else if (c.answer) {
      ASSERT_EQ(asker.asked.size(), 1u);
      EXPECT_EQ(asker.asked[0].device_id, "fake-phone-1");
      EXPECT_EQ(asker.asked[0].new_name, "New Name");
      EXPECT_EQ(asker.asked[0].old_name, "Old Name");
      // The time that devices_with_fake_phone wrote into the file, so the question shows the old
      // record's own date.
      EXPECT_EQ(asker.asked[0].old_paired_at, std::chrono::sys_seconds(1'715'556'600s));
      // Running out of time reaches the open question as a cancellation, so a dialog behind the
      // hook can close itself.
      EXPECT_EQ(asker.cancelled, c.answer == Asker::Answer::never);
    }
    if (c.error.empty()) {
      ASSERT_TRUE(run.outcome) << run.outcome.error().message;
      // A renewal and a replacement both put the new entry in the old one's place; renewed is what
      // tells them apart.
      EXPECT_EQ(run.outcome->addition, Addition::replaced);
      EXPECT_EQ(run.outcome->renewed, c.renewed);
      EXPECT_EQ(paired_text(*run.outcome), c.renewed ? "Paired New Name (certificate renewed)" : "Paired New Name");
      EXPECT_EQ(outcomes_heard(records), std::vector<std::string>{"paired ok"});
      auto listed = parse_device_file(file_text(devices()));
      ASSERT_TRUE(listed);
      ASSERT_EQ(listed->size(), 2u);
      EXPECT_EQ((*listed)[1].device_id, "fake-phone-1");
      // The earlier file is rebuilt around the certificate now stored. Had the old certificate
      // been kept, the two texts would be equal.
      EXPECT_NE(devices_with_fake_phone((*listed)[1].qes_cert_der), before) << "the new certificate";
      // Compares what stands before the phone's entry, where the old phone's record has the user's
      // own spacing.
      EXPECT_TRUE(file_text(devices()).starts_with(before.substr(0, before.find("{\"device_id\":\"fake-phone-1\""))))
          << "every other byte kept";
    } else {
      ASSERT_FALSE(run.outcome);
      EXPECT_EQ(run.outcome.error().message, c.error);
      EXPECT_EQ(file_text(devices()), before) << "byte for byte";
      // The phone is told the same sentence whether the user said No, did not answer or was never
      // asked.
      EXPECT_EQ(outcomes_heard(records), std::vector<std::string>{"refused ok: The phone paired before was kept"});
    }
  }
}

TEST_F(PairingSession, CancelledPairingLetsGoWritesNothingAndTellsNothing) {
  struct Case {
    const char* name;
    const char* scenario;
    bool show_code;
    const char* cancelled_after;  // a call or an event of the daemon
    bool connected;
    // True puts a record with the same device id and a different key in the file, which is what
    // brings up the question.
    bool another_key_paired_before = false;
  };
  const Case cases[] = {
      {"waiting for the phone", "pair", false, "Adapter1.StartDiscovery", false},
      {"waiting for confirmation on the phone", "pair-silent", true, "wait-signal-sent", true},
      {"during the replacement question", "pair", true, "pieces-sent", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBluez bluez({c.scenario, {}, true, true});
    std::string before = earlier_devices;
    if (c.another_key_paired_before) before = devices_with_fake_phone(testing::make_certificate({}));
    // The directory is not emptied between these cases, so the file is cut to nothing first and
    // then holds exactly the text compared at the end.
    std::ofstream(devices(), std::ios::trunc) << before;
    fake::LogCapture logs({"pair"});
    auto session = Session::start(data_dir());
    ASSERT_TRUE(session) << session.error().message;
    if (c.show_code) bluez.write_pair_code(session->code().text);
    Asker asker;
    // An asker that never answers keeps the question open, so the cancellation is sure to find it
    // waiting.
    asker.answer = Asker::Answer::never;
    const std::string member = c.cancelled_after;
    auto run = run_session(*session, bluez, &asker, [&](const Records& r) {
      // The last piece of the reply arrives before the session has judged it and asked its
      // question. Waiting for the asker's own flag makes sure that the question is really open.
      if (c.another_key_paired_before) return asker.asking.load();
      // The moment may be named by a method call or by an event of the daemon, so both kinds are
      // searched.
      return !calls(r, member).empty() || !events(r, member).empty();
    });
    ASSERT_FALSE(run.outcome);
    // A cancellation comes back as an error value of its own kind, so callers can tell it from a
    // pairing that failed.
    EXPECT_TRUE(is_cancelled(run.outcome.error()));
    EXPECT_EQ(run.outcome.error().message, "Pairing cancelled");
    EXPECT_EQ(logs.messages("pair", spdlog::level::info), std::vector<std::string>{"Pairing cancelled"});
    EXPECT_EQ(file_text(devices()), before);
    EXPECT_EQ(asker.cancelled, c.another_key_paired_before);

    auto records = bluez.records();
    EXPECT_TRUE(outcomes_heard(records).empty());
    // Cancelling must not leave the adapter scanning: discovery is stopped once, and the daemon
    // saw its session end, in each of the three phases.
    EXPECT_EQ(calls(records, "StopDiscovery").size(), 1u);
    EXPECT_EQ(events(records, "discovery-session-ended").size(), 1u);
    EXPECT_EQ(calls(records, "Device1.Connect").size(), c.connected ? 1u : 0u);
    ASSERT_EQ(calls(records, "Device1.Disconnect").size(), c.connected ? 1u : 0u);
    if (c.connected) {
      // A cancelled run sends the Disconnect without waiting for an answer, unlike a run that
      // reached its verdict, so that BlueZ cannot delay the cancellation.
      EXPECT_EQ(calls(records, "Device1.Disconnect")[0].detail, "no-reply-expected");
    }
  }
}

TEST_F(PairingSession, AnUnusableDesktopKeyStopsItBeforeAnyCodeIsShown) {
  // A directory with the key file's name can be neither read as a key nor replaced by writing one.
  // Unlike a file without permissions, this also fails when the tests run as root.
  fs::create_directories(data_dir() / desktop_key_file);
  auto session = Session::start(data_dir());
  // Without a session there is no code to ask for, so a caller cannot show one that could never be
  // completed.
  ASSERT_FALSE(session);
  EXPECT_TRUE(session.error().message.starts_with("Cannot use " + (data_dir() / desktop_key_file).string() + ": "))
      << session.error().message;
}

}  // namespace
}  // namespace tavolet::pair
