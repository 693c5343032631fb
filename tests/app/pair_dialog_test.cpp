// "+ Pair New Device" in the real program (test build) on an X server of the test's
// own (Xvfb), against the fake BlueZ daemon's pairing phone: the QR code read from the
// screen with zbarimg is the code the pairing core issued, and the phone that scans it
// pairs (dialog, row, record, the phone told); Cancel, Escape, an expired code and
// closing the window write nothing and stop the scan; a refusal's message and "Try
// again" with a new code; the replacement question for a phone paired before with
// another key (Don't Replace by default, Replace, Escape); a Cancel that reaches the
// pairing just after the phone was recorded still shows "Paired"; the row of a phone
// paired here comes at once also behind a devices.json link the watch cannot follow; a
// phone paired by tavolet-pair appears in the open window. These tests bind
// 127.0.0.1:9001.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/store/device_addition.hpp"
#include "core/store/device_file.hpp"
#include "harness.hpp"
#include "tests/app/window_fixture.hpp"
#include "tests/support/certificates.hpp"

namespace tavolet {
namespace {

using fake::calls;
using fake::events;
using fake::FakeBluez;
using fake::Records;

const std::string earlier_devices =
    "[\n  {\"device_id\": \"old-phone\", \"pc_name\": \"desk\", \"windows_public_key_jwk\": \"{}\",\n"
    "   \"qes_cert_der\": [48, 1], \"paired_at\": 1}\n]\n";
const std::string scan_text = "Scan this code with Tavolet on your phone";

std::string run_shell(const std::string& command) {
  std::string text;
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
    ::pclose(pipe);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// What the pairing dialog shows; absent members read as empty.
struct Pairing {
  const json::Value* value;

  bool open() const { return value && value->kind == json::Value::Kind::object; }
  std::string text(std::string_view member) const {
    const json::Value* found = open() ? value->find(member) : nullptr;
    return found ? found->string : "";
  }
  std::string phase() const { return text("phase"); }
  std::vector<std::string> buttons() const {
    std::vector<std::string> out;
    if (open())
      for (const auto& button : value->find("buttons")->array) out.push_back(button.string);
    return out;
  }
  const json::Value* qr() const {
    const json::Value* found = open() ? value->find("qr") : nullptr;
    return found && found->kind == json::Value::Kind::object ? found : nullptr;
  }
  bool qr_loaded() const { return qr() && qr()->find("loaded")->boolean; }
};

Pairing pairing_of(const Shown& shown) { return Pairing{shown.state.find("pair")}; }

class PairDialog : public PairedDevicesWindow {
 protected:
  void SetUp() override {
    PairedDevicesWindow::SetUp();
    ChildOptions options;
    options.program = "/usr/bin/Xvfb";
    options.args = {"-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp"};
    options.output_dir = home_.path() / "xvfb";
    xvfb_ = std::make_unique<ChildProcess>(options);
    ASSERT_TRUE(eventually([&] { return xvfb_->stdout_text().contains('\n') || !xvfb_->running(); }, 60s));
    display_ = ":" + xvfb_->stdout_text().substr(0, xvfb_->stdout_text().find('\n'));
    ASSERT_NE(display_, ":") << "Xvfb did not start: " << xvfb_->stderr_text();
    extra_env_["QT_QPA_PLATFORM"] = "xcb";
    extra_env_["DISPLAY"] = display_;
    extra_env_["WAYLAND_DISPLAY"] = std::nullopt;
    // Drawn without OpenGL: the GL driver leaves allocations behind once unloaded.
    extra_env_["QT_QUICK_BACKEND"] = "software";
  }

  void TearDown() override {
    PairedDevicesWindow::TearDown();
    xvfb_.reset();
  }

  // The code read from the screen with zbarimg; empty while none is readable.
  std::string code_on_screen() {
    const fs::path image = home_.path() / "screen.png";
    run_shell("xwd -root -silent -display " + display_ + " | convert xwd:- '" + image.string() + "' 2>&1");
    return run_shell("zbarimg --raw -q '" + image.string() + "' 2>/dev/null");
  }

  // Waits for a readable code on the screen that differs from `other`.
  std::string wait_for_code_on_screen(const std::string& other = "") {
    std::string code;
    eventually([&] { return (code = code_on_screen()).starts_with("tavolet://pair?") && code != other; }, 60s);
    return code;
  }

  Shown wait_for_pairing(const std::function<bool(const Pairing&)>& condition) {
    return shown_once([&](const Shown& s) { return condition(pairing_of(s)); });
  }

  // The dialog open on a fresh code, waiting for the phone, its QR code drawn.
  Shown open_dialog() {
    command("click-pair");
    return wait_for_pairing([](const Pairing& p) {
      return p.phase() == "pairing" && p.qr_loaded() && p.text("status") == "Waiting for the phone…";
    });
  }

  std::string devices_or_missing() const { return fs::exists(devices_file()) ? devices_text() : "<missing>"; }

  std::unique_ptr<ChildProcess> xvfb_;
  std::string display_;
};

TEST_F(PairDialog, CodeOnScreenIsTheIssuedOneAndThePhoneThatScansItPairs) {
  write_devices(earlier_devices);
  FakeBluez bluez({"pair", {"--cn", "Zoë's Phone", "--device-id", "zoe-1"}});
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(shown().names(), std::vector<std::string>{"old-phone"});

  Shown opened = open_dialog();
  Pairing dialog = pairing_of(opened);
  ASSERT_EQ(dialog.phase(), "pairing");
  EXPECT_EQ(dialog.text("heading"), scan_text);
  EXPECT_TRUE(dialog.text("time_left").starts_with("Expires in 5:00") ||
              dialog.text("time_left").starts_with("Expires in 4:"))
      << dialog.text("time_left");
  EXPECT_GE(dialog.qr()->find("width")->number, 240);
  EXPECT_EQ(dialog.qr()->find("width")->number, dialog.qr()->find("height")->number);
  EXPECT_FALSE(dialog.qr()->find("name")->string.empty()) << "the QR code has an accessible name";
  EXPECT_TRUE(dialog.text("status_name").contains("Waiting for the phone…")) << dialog.text("status_name");
  EXPECT_EQ(dialog.buttons(), std::vector<std::string>{"Cancel"});
  EXPECT_EQ(dialog.text("focused"), "Cancel") << "the dialog takes the keyboard focus";

  const std::string code = wait_for_code_on_screen();
  ASSERT_EQ(code, dialog.text("code")) << "the QR code on the screen is the issued code";
  bluez.write_pair_code(code);

  Shown paired = wait_for_pairing([](const Pairing& p) { return p.phase() == "paired"; });
  EXPECT_EQ(pairing_of(paired).text("status"), "Paired Zoë's Phone");
  EXPECT_EQ(pairing_of(paired).buttons(), std::vector<std::string>{"Done"});
  EXPECT_EQ(pairing_of(paired).text("focused"), "Done");
  const std::vector<std::string> rows = {"old-phone", "Zoë's Phone"};
  EXPECT_EQ(shown_once([&](const Shown& s) { return s.names() == rows; }).names(), rows);
  auto devices = parse_device_file(devices_text());
  ASSERT_TRUE(devices) << devices.error().message;
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_EQ((*devices)[0].device_id, "old-phone");
  EXPECT_EQ((*devices)[1].device_id, "zoe-1");

  // Enter chooses Done.
  command("key return");
  EXPECT_FALSE(pairing_of(wait_for_pairing([](const Pairing& p) { return !p.open(); })).open());
  close_window();
}

TEST_F(PairDialog, CancelEscapeAndAnExpiredCodeWriteNothingAndStopTheScan) {
  struct Case {
    const char* what;
    std::string action;        // a command, or empty: the code is left to expire
    std::string lifetime_ms;   // empty: the program's own
    bool shows_failure;        // the dialog stays with the reason and "Try again"
  };
  const Case cases[] = {
      {"Cancel clicked", "click Cancel", "", false},
      {"Escape", "key escape", "", false},
      {"code expired", "", "3000", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(close_file());
    write_devices(earlier_devices);
    FakeBluez bluez({"pair", {}});
    extra_env_["TAVOLET_TEST_CODE_LIFETIME_MS"] =
        c.lifetime_ms.empty() ? std::nullopt : std::optional<std::string>(c.lifetime_ms);
    ASSERT_NO_FATAL_FAILURE(start());
    Shown opened = open_dialog();
    ASSERT_EQ(pairing_of(opened).phase(), "pairing");
    ASSERT_TRUE(bluez.wait_until([](const Records& r) { return !calls(r, "StartDiscovery").empty(); }));

    if (!c.action.empty()) command(c.action);
    Shown after = wait_for_pairing([&](const Pairing& p) { return c.shows_failure ? p.phase() == "failed" : !p.open(); });
    if (c.shows_failure) {
      EXPECT_EQ(pairing_of(after).text("status"), "The pairing code expired before a phone used it");
      EXPECT_EQ(pairing_of(after).buttons(), (std::vector<std::string>{"Close", "Try again"}));
      EXPECT_EQ(pairing_of(after).qr(), nullptr) << "no QR code of a dead code";
    } else {
      EXPECT_FALSE(pairing_of(after).open());
    }
    EXPECT_TRUE(bluez.wait_until([](const Records& r) { return !events(r, "discovery-session-ended").empty(); }));
    auto records = bluez.records();
    EXPECT_EQ(events(records, "discovery-session-ended").at(0).detail, "StopDiscovery");
    EXPECT_TRUE(calls(records, "Device1.Connect").empty());
    EXPECT_EQ(devices_text(), earlier_devices);
    EXPECT_EQ(after.names(), std::vector<std::string>{"old-phone"});
    close_window();
    EXPECT_EQ(devices_text(), earlier_devices);
  }
}

TEST_F(PairDialog, ClosingTheWindowWhilePairingCancelsItAndEndsTheProgram) {
  write_devices(earlier_devices);
  FakeBluez bluez({"pair", {}});
  // Qt's software renderer keeps the texture of an image still shown when its window
  // is destroyed; the other tests close the window with the dialog closed.
  extra_env_["ASAN_OPTIONS"] = "detect_leaks=0:detect_stack_use_after_return=0";
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(pairing_of(open_dialog()).phase(), "pairing");
  ASSERT_TRUE(bluez.wait_until([](const Records& r) { return !calls(r, "StartDiscovery").empty(); }));

  close_window();
  // The scan was stopped by the program itself, not by its leaving the bus.
  auto records = bluez.records();
  ASSERT_EQ(events(records, "discovery-session-ended").size(), 1u);
  EXPECT_EQ(events(records, "discovery-session-ended")[0].detail, "StopDiscovery");
  EXPECT_TRUE(calls(records, "Device1.Connect").empty());
  EXPECT_EQ(devices_text(), earlier_devices);
}

TEST_F(PairDialog, RefusalShowsThePhonesMessageAndTryAgainDrawsANewCode) {
  FakeBluez bluez({"pair-declined", {}});
  ASSERT_NO_FATAL_FAILURE(start());
  open_dialog();
  const std::string first = wait_for_code_on_screen();
  ASSERT_FALSE(first.empty());
  bluez.write_pair_code(first);

  Shown refused = wait_for_pairing([](const Pairing& p) { return p.phase() == "failed"; });
  Pairing dialog = pairing_of(refused);
  EXPECT_EQ(dialog.text("status"), "The phone declined: Declined on the phone");
  EXPECT_EQ(dialog.buttons(), (std::vector<std::string>{"Close", "Try again"}));
  EXPECT_EQ(dialog.text("focused"), "Try again") << "Try again is the default button";
  command("key tab");
  EXPECT_EQ(pairing_of(shown()).text("focused"), "Close") << "Tab reaches the other button";
  command("key tab");
  EXPECT_EQ(pairing_of(shown()).text("focused"), "Try again");

  command("click Try again");
  Shown again = wait_for_pairing([&](const Pairing& p) {
    return p.phase() == "pairing" && p.qr_loaded() && !p.text("code").empty() && p.text("code") != first;
  });
  const std::string second = pairing_of(again).text("code");
  EXPECT_NE(second, first);
  EXPECT_EQ(pairing_of(again).text("heading"), scan_text);
  EXPECT_EQ(wait_for_code_on_screen(first), second) << "the new code is on the screen";

  command("click Cancel");
  EXPECT_FALSE(pairing_of(wait_for_pairing([](const Pairing& p) { return !p.open(); })).open());
  EXPECT_FALSE(fs::exists(devices_file())) << devices_or_missing();
  close_window();
}

// A phone's name, identifier and refusal chosen to act instead of being read: the
// dialog shows them as written, markup as text and what could move, hide or turn text
// around as escapes (offscreen: the code is taken from the dialog, not the screen).
class HostilePairing : public PairedDevicesWindow {};

TEST_F(HostilePairing, NameIdentifierAndRefusalAreShownEscapedAsPlainText) {
  const std::string name = "<font size=7>Huge</font> \x1b]52;c;eA==\x07\xE2\x80\xAEgpj.exe";
  const std::string name_shown = "<font size=7>Huge</font> \\u{001B}]52;c;eA==\\u{0007}\\u{202E}gpj.exe";
  const std::string refusal = "<b>No</b>\x1b[2J\xE2\x80\x8B\xE2\x80\xA8then";
  const std::string refusal_shown = "<b>No</b>\\u{001B}[2J\\u{200B}\\u{2028}then";
  struct Case {
    const char* what;
    fake::FakeBluezOptions phone;
    std::string phase, status;
  };
  const Case cases[] = {
      {"paired", {"pair", {"--cn", name, "--device-id", "<b>bold-id</b>"}}, "paired", "Paired " + name_shown},
      {"declined", {"pair-declined", {"--declined-text", refusal}}, "failed", "The phone declined: " + refusal_shown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data_dir());
    fs::remove(close_file());
    FakeBluez bluez(c.phone);
    ASSERT_NO_FATAL_FAILURE(start());
    command("click-pair");
    Shown opened = shown_once([](const Shown& s) { return pairing_of(s).text("code").starts_with("tavolet://pair?"); });
    bluez.write_pair_code(pairing_of(opened).text("code"));

    Shown ended = shown_once([&](const Shown& s) { return pairing_of(s).phase() == c.phase; });
    Pairing dialog = pairing_of(ended);
    EXPECT_EQ(dialog.text("status"), c.status);
    EXPECT_TRUE(dialog.value->find("status_as_written")->boolean) << "drawn as text, not as markup";
    if (c.phase == "paired") {
      Shown listed = shown_once([&](const Shown& s) { return s.count() == 1; });
      EXPECT_EQ(listed.names(), std::vector<std::string>{name_shown});
      ASSERT_EQ(listed.details().size(), 1u);
      EXPECT_TRUE(listed.details()[0].starts_with("<b>bold-id</b> · paired ")) << listed.details()[0];
    }
    command("key escape");
    shown_once([](const Shown& s) { return !pairing_of(s).open(); });
    close_window();
  }
}

TEST_F(PairDialog, PhonePairedFromATerminalAppearsInTheOpenWindow) {
  write_devices(earlier_devices);
  FakeBluez bluez({"pair", {"--cn", "Terminal Phone"}});
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(shown().names(), std::vector<std::string>{"old-phone"});

  ChildOptions options;
  options.program = TAVOLET_PAIR_BIN;
  options.env = testing::service_environment(home_.path());
  options.output_dir = home_.path() / "pair";
  ChildProcess pairing(options);
  ASSERT_TRUE(eventually(
      [&] { return pairing.stdout_text().contains("Waiting for the phone…") || !pairing.running(); }, 60s))
      << pairing.stdout_text() << pairing.stderr_text();
  std::string code;
  for (const auto& line : testing::non_empty_lines(pairing.stdout_text()))
    if (line.starts_with("Code: ")) code = line.substr(6);
  ASSERT_TRUE(code.starts_with("tavolet://pair?")) << pairing.stdout_text();
  bluez.write_pair_code(code);
  auto exit = pairing.wait_for_exit(60s);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->success()) << pairing.stdout_text() << pairing.stderr_text();

  const std::vector<std::string> rows = {"old-phone", "Terminal Phone"};
  EXPECT_EQ(shown_once([&](const Shown& s) { return s.names() == rows; }).names(), rows);
  EXPECT_FALSE(pairing_of(shown()).open());
  close_window();
}

std::vector<std::string> outcomes_heard(const Records& records) {
  std::vector<std::string> out;
  for (const auto& event : events(records, "pair-outcome")) out.push_back(event.detail);
  return out;
}

TEST_F(PairDialog, AsksBeforeReplacingAPhonePairedBeforeWithAnotherKey) {
  struct Case {
    const char* what;
    std::string action;
    std::string phase_after;  // "paired", "failed", or empty: closed
    std::string status_after;
    std::vector<std::string> told;
  };
  const Case cases[] = {
      {"Return chooses Don't Replace", "key return", "failed", "The phone paired before was kept",
       {"refused ok: The phone paired before was kept"}},
      {"Replace", "click Replace", "paired", "Paired Fake Phone", {"paired ok"}},
      {"Escape cancels", "key escape", "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(close_file());
    FakeBluez bluez({"pair", {}});
    testing::CertificateSpec spec;
    spec.common_name = "Old <b>Name</b>";
    const std::string before =
        "[" + device_element(PairedDevice{"fake-phone-1", "desk", "{}", testing::make_certificate(spec),
                                          1'715'556'600, std::nullopt}) + "]\n";
    write_devices(before);
    ASSERT_NO_FATAL_FAILURE(start());
    open_dialog();
    const std::string code = wait_for_code_on_screen();
    ASSERT_FALSE(code.empty());
    bluez.write_pair_code(code);

    // In Tokyo's time zone the entry paired at 2024-05-12 23:30 UTC reads 13 May 2024.
    Shown asked = wait_for_pairing([](const Pairing& p) { return p.phase() == "question"; });
    Pairing dialog = pairing_of(asked);
    EXPECT_EQ(dialog.text("question"), "Fake Phone replaces Old <b>Name</b>, paired 13 May 2024. Replace?");
    EXPECT_EQ(dialog.buttons(), (std::vector<std::string>{"Replace", "Don't Replace"}));
    EXPECT_EQ(dialog.text("focused"), "Don't Replace") << "No is the default";
    EXPECT_EQ(dialog.qr(), nullptr);
    command("key tab");
    EXPECT_EQ(pairing_of(shown()).text("focused"), "Replace") << "Tab reaches the other button";
    command("key tab");
    EXPECT_EQ(pairing_of(shown()).text("focused"), "Don't Replace");

    command(c.action);
    Shown after = wait_for_pairing(
        [&](const Pairing& p) { return c.phase_after.empty() ? !p.open() : p.phase() == c.phase_after; });
    EXPECT_EQ(pairing_of(after).phase(), c.phase_after);
    EXPECT_EQ(pairing_of(after).text("status"), c.status_after);
    ASSERT_TRUE(bluez.wait_until([](const Records& r) { return !events(r, "client-left").empty(); }));
    EXPECT_EQ(outcomes_heard(bluez.records()), c.told);
    if (c.phase_after == "paired") {
      auto devices = parse_device_file(devices_text());
      ASSERT_TRUE(devices) << devices.error().message;
      ASSERT_EQ(devices->size(), 1u);
      EXPECT_GT((*devices)[0].paired_at, 1'715'556'600) << "replaced";
      EXPECT_EQ(shown_once([](const Shown& s) { return s.names() == std::vector<std::string>{"Fake Phone"}; }).names(),
                std::vector<std::string>{"Fake Phone"});
    } else {
      EXPECT_EQ(devices_text(), before) << "byte for byte";
    }
    close_window();
  }
}

// The phone is in devices.json and the pairing waits for bluetoothd's answer to its
// Disconnect (here a minute) when a Cancel reaches it, as a click on Cancel made just
// before the dialog said "Paired" would.
TEST_F(PairDialog, ACancelThatComesJustAfterThePhoneWasRecordedStillShowsPaired) {
  FakeBluez bluez({"pair", {"--disconnect-reply-delay-ms", "60000"}});
  ASSERT_NO_FATAL_FAILURE(start());
  open_dialog();
  bluez.write_pair_code(wait_for_code_on_screen());
  ASSERT_TRUE(bluez.wait_until([](const Records& r) { return !calls(r, "Device1.Disconnect").empty(); }));
  command("pair-cancel");
  // Once the pairing has let go of the phone, the dialog shows what it came to.
  ASSERT_TRUE(bluez.wait_until([](const Records& r) { return !events(r, "client-left").empty(); }));
  Shown after = wait_for_pairing([](const Pairing& p) { return p.phase() == "paired"; });
  EXPECT_EQ(pairing_of(after).text("status"), "Paired Fake Phone");
  EXPECT_EQ(pairing_of(after).buttons(), std::vector<std::string>{"Done"});
  EXPECT_EQ(after.names(), std::vector<std::string>{"Fake Phone"});
  close_window();
}

// devices.json is a link to a file in another directory: the watch of the data
// directory sees none of its changes, and the window lists the phone all the same.
TEST_F(PairDialog, ThePhoneIsListedAtOnceWhenTheWatchCannotSeeTheFile) {
  const fs::path elsewhere = home_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "devices.json") << earlier_devices;
  fs::create_directories(data_dir());
  fs::create_symlink(elsewhere / "devices.json", devices_file());
  FakeBluez bluez({"pair", {}});
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(shown().names(), std::vector<std::string>{"old-phone"});
  open_dialog();
  bluez.write_pair_code(wait_for_code_on_screen());
  EXPECT_EQ(pairing_of(wait_for_pairing([](const Pairing& p) { return p.phase() == "paired"; })).text("status"),
            "Paired Fake Phone");
  const std::vector<std::string> rows = {"old-phone", "Fake Phone"};
  EXPECT_EQ(shown_once([&](const Shown& s) { return s.names() == rows; }).names(), rows);
  EXPECT_TRUE(fs::is_symlink(devices_file())) << "still a link";
  command("key return");
  close_window();
}

}  // namespace
}  // namespace tavolet
