// tavolet-pair in a pseudo-terminal against the fake BlueZ daemon's pairing phone:
// the printed QR code, read back from its half blocks with zbarimg, is the printed
// code; the phone that scans it pairs (exit 0, the phone in devices.json, the desktop
// told before the program ends, the phone told the outcome); a refusal exits 1 with its
// message; Ctrl-C, SIGTERM and SIGHUP while it waits for the phone stop the scan and
// exit 130. A phone paired before with another key is replaced only once the user
// answers y to the question (No on an empty line, on n, and when standard input is no
// terminal; Ctrl-C then cancels). A signal once the outcome is decided changes
// nothing of it, and one during the last wait before the program exits ends it at once.
// Nothing but a pairing changes devices.json.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/store/device_file.hpp"
#include "harness.hpp"
#include "notifications_harness.hpp"
#include "core/store/device_addition.hpp"
#include "terminal.hpp"
#include "tests/support/certificates.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_home.hpp"

namespace tavolet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fake::calls;
using fake::events;
using fake::FakeBluez;
using fake::Records;
using testing::Terminal;

const std::string earlier_devices =
    "[\n  {\"device_id\": \"old-phone\", \"pc_name\": \"desk\", \"windows_public_key_jwk\": \"{}\",\n"
    "   \"qes_cert_der\": [48, 1], \"paired_at\": 1}\n]\n";

std::string file_text(const fs::path& path) {
  return fs::exists(path) ? testing::read_file(path) : std::string("<missing>");
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The printed symbol as modules (true: dark), read back from the half blocks between
// the line asking to scan and the "Code:" line. With colours every line must set black
// on white and reset after; without, the drawn parts are the light modules.
struct Printed {
  std::vector<std::vector<bool>> dark;
  std::string fault;
};
Printed modules_of(const std::string& output, bool colours) {
  Printed out;
  auto lines = lines_of(output);
  std::size_t at = 0;
  while (at < lines.size() && !lines[at].starts_with("Scan this code")) ++at;
  if (at == lines.size()) return {{}, "no line asks to scan the code"};
  for (++at; at < lines.size() && !lines[at].starts_with("Code: "); ++at) {
    std::string line = lines[at];
    if (colours) {
      if (!line.starts_with("\x1b[30;107m") || !line.ends_with("\x1b[0m")) return {{}, "colours not set: " + line};
      line = line.substr(9, line.size() - 9 - 4);
    }
    std::vector<bool> upper, lower;
    for (std::size_t i = 0; i < line.size();) {
      bool top = false, bottom = false;
      if (line.compare(i, 3, "█") == 0) top = bottom = true, i += 3;
      else if (line.compare(i, 3, "▀") == 0) top = true, i += 3;
      else if (line.compare(i, 3, "▄") == 0) bottom = true, i += 3;
      else if (line[i] == ' ') ++i;
      else return {{}, "unexpected character in " + line};
      upper.push_back(colours ? top : !top);
      lower.push_back(colours ? bottom : !bottom);
    }
    out.dark.push_back(std::move(upper));
    out.dark.push_back(std::move(lower));
  }
  if (at == lines.size()) return {{}, "no Code: line after the symbol"};
  return out;
}

// Light rows and columns around the dark ones.
int quiet_zone(const std::vector<std::vector<bool>>& dark) {
  int first_row = -1, last_row = -1, first_column = 1 << 20, last_column = -1;
  for (int y = 0; y < static_cast<int>(dark.size()); ++y)
    for (int x = 0; x < static_cast<int>(dark[y].size()); ++x)
      if (dark[y][x]) {
        if (first_row < 0) first_row = y;
        last_row = y;
        first_column = std::min(first_column, x);
        last_column = std::max(last_column, x);
      }
  const int rows = static_cast<int>(dark.size()), columns = static_cast<int>(dark.at(0).size());
  // An odd number of module rows leaves one light row below the last line's upper half.
  return std::min({first_row, rows - 1 - last_row - 1, first_column, columns - 1 - last_column});
}

// What zbarimg reads from the modules, drawn 4 pixels each.
std::string decode(const std::vector<std::vector<bool>>& dark, const fs::path& scratch) {
  constexpr int scale = 4;
  const int width = static_cast<int>(dark.at(0).size()) * scale, height = static_cast<int>(dark.size()) * scale;
  const fs::path image = scratch / "printed-code.pgm";
  {
    std::ofstream pgm(image, std::ios::binary);
    pgm << "P5\n" << width << " " << height << "\n255\n";
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) pgm.put(dark[y / scale].at(x / scale) ? '\0' : '\xff');
  }
  std::string command = "zbarimg --raw -q '" + image.string() + "' 2>&1";
  std::string text;
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
    ::pclose(pipe);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::string code_line(const std::string& output) {
  for (const auto& line : lines_of(output))
    if (line.starts_with("Code: ")) return line.substr(6);
  return {};
}

enum class Ending { phone_scans_the_code, ctrl_c, sigterm, sighup };

struct Case {
  const char* name;
  fake::FakeBluezOptions options;
  Ending ending;
  bool colours = true;
  int status = 0;
  std::string last_line;
  std::string device_id = "fake-phone-1";
  // With the pair component's info lines on: the line the log must hold.
  std::string log_line = "";
};

// A phone's texts that would act on a terminal: markup, a clipboard write (OSC 52),
// clearing the screen, a right-to-left override, a zero-width space, a line separator.
const std::string hostile_name = "<b>Zed</b>\x1b]52;c;cm0gLXJmIH4=\x07 \xE2\x80\xAEgpj.exe\xE2\x80\x8B";
const std::string hostile_name_shown = "<b>Zed</b>\\u{001B}]52;c;cm0gLXJmIH4=\\u{0007} \\u{202E}gpj.exe\\u{200B}";
const std::string hostile_id = "id\xE2\x80\xA8two\xE2\x80\xAE";
const std::string hostile_id_shown = "id\\u{2028}two\\u{202E}";
const std::string hostile_refusal = "\x1b[2J\x1b[HPay \xE2\x80\xAE\x1b]52;c;eA==\x07";
const std::string hostile_refusal_shown = "\\u{001B}[2J\\u{001B}[HPay \\u{202E}\\u{001B}]52;c;eA==\\u{0007}";
// None of these may reach the terminal as they came.
const std::string never_shown[] = {"\x1b]52", "\x1b[2J", "\xE2\x80\xAE", "\xE2\x80\x8B", "\xE2\x80\xA8", "\x07"};

TEST(PairProgram, InATerminal) {
  const Case cases[] = {
      {"pairs", {"pair", {"--cn", "Zoë Example"}}, Ending::phone_scans_the_code, true, 0,
       "Paired Zoë Example (fake-phone-1)"},
      {"pairs without colours", {"pair-out-of-order", {"--piece-size", "80"}}, Ending::phone_scans_the_code, false, 0,
       "Paired Fake Phone (fake-phone-1)"},
      {"declined on the phone", {"pair-declined", {}}, Ending::phone_scans_the_code, true, 1,
       "The phone declined: Declined on the phone"},
      {"a phone whose name and identifier would act on the terminal",
       {"pair", {"--cn", hostile_name, "--device-id", hostile_id}}, Ending::phone_scans_the_code, true, 0,
       "Paired " + hostile_name_shown + " (" + hostile_id_shown + ")", hostile_id,
       "pair: Paired " + hostile_name_shown + " (" + hostile_id_shown + ")"},
      {"a refusal that would act on the terminal", {"pair-declined", {"--declined-text", hostile_refusal}},
       Ending::phone_scans_the_code, false, 1, "The phone declined: " + hostile_refusal_shown, "fake-phone-1",
       "pair: Pairing failed: The phone declined: " + hostile_refusal_shown},
      {"a reply made for another code", {"pair-bad-mac", {}}, Ending::phone_scans_the_code, true, 1,
       "The phone's reply was not made for this code"},
      {"Ctrl-C while waiting for the phone", {"pair", {}}, Ending::ctrl_c, true, 130, "Pairing cancelled"},
      {"SIGTERM while waiting for the phone", {"pair", {}}, Ending::sigterm, true, 130, "Pairing cancelled"},
      {"SIGHUP while waiting for the phone", {"pair", {}}, Ending::sighup, true, 130, "Pairing cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempHome home;
    const fs::path data = home.data_dir();
    const bool pairs = c.status == 0;
    // A first pairing makes the file; any other run finds one of the user's.
    if (!pairs) {
      fs::create_directories(data);
      std::ofstream(data / "devices.json") << earlier_devices;
    }
    const std::string before = file_text(data / "devices.json");
    FakeBluez bluez(c.options);
    fake::FakeNotifications notifications(bluez.bus_address(), bluez.directory());

    Terminal terminal(TAVOLET_PAIR_BIN, {{"HOME", home.path().string()},
                                        {"XDG_DATA_HOME", std::nullopt},
                                        {"SPDLOG_LEVEL", c.log_line.empty() ? std::nullopt
                                                                            : std::optional<std::string>("pair=info")},
                                        {"NO_COLOR", c.colours ? std::nullopt : std::optional<std::string>("1")}});
    ASSERT_TRUE(terminal.wait_for_output("Waiting for the phone…\n")) << terminal.output();
    const std::string code = code_line(terminal.output());
    ASSERT_TRUE(code.starts_with("tavolet://pair?v=2&s=")) << terminal.output();
    auto printed = modules_of(terminal.output(), c.colours);
    ASSERT_TRUE(printed.fault.empty()) << printed.fault;
    EXPECT_GE(quiet_zone(printed.dark), 4);
    EXPECT_EQ(decode(printed.dark, home.path()), code);

    switch (c.ending) {
      case Ending::phone_scans_the_code: bluez.write_pair_code(code); break;
      case Ending::ctrl_c:
      case Ending::sigterm:
      case Ending::sighup:
        ASSERT_TRUE(bluez.wait_until([](const Records& r) { return !calls(r, "StartDiscovery").empty(); }));
        if (c.ending == Ending::ctrl_c) terminal.type("\x03");
        else ::kill(terminal.pid(), c.ending == Ending::sigterm ? SIGTERM : SIGHUP);
        break;
    }
    auto status = terminal.wait_for_exit();
    ASSERT_TRUE(status) << terminal.output();
    EXPECT_EQ(*status, c.status) << terminal.output();
    // What the program says, without the log's lines (on when the case asks for them).
    std::vector<std::string> lines;
    for (auto& line : lines_of(terminal.output()))
      if (!line.contains(" pair: ")) lines.push_back(std::move(line));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.last_line);
    for (const auto& raw : never_shown) EXPECT_FALSE(terminal.output().contains(raw)) << terminal.output();
    if (!c.log_line.empty()) {
      EXPECT_TRUE(terminal.output().contains(c.log_line)) << terminal.output();
    }

    // Everything the program did on the bus was done before it ended.
    ASSERT_TRUE(bluez.wait_until([](const Records& r) { return !events(r, "client-left").empty(); }));
    auto records = bluez.records();
    auto ended = events(records, "discovery-session-ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].detail, "StopDiscovery");
    if (c.ending == Ending::phone_scans_the_code) {
      std::vector<std::string> expected{"Waiting for the phone…", "Connecting to the phone…",
                                        "Waiting for confirmation on the phone…", c.last_line};
      EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()), expected);
      ASSERT_EQ(calls(records, "Device1.Disconnect").size(), 1u);
      EXPECT_EQ(calls(records, "Device1.Disconnect")[0].detail, "-") << "its answer awaited";
      EXPECT_EQ(mode_of(data / ".desktop_key"), 0600u);
      std::vector<std::string> told;
      for (const auto& event : events(records, "pair-outcome")) told.push_back(event.detail);
      EXPECT_EQ(told, pairs ? std::vector<std::string>{"paired ok"} : std::vector<std::string>{});
    } else {
      EXPECT_TRUE(calls(records, "Device1.Connect").empty());
    }

    if (pairs) {
      EXPECT_EQ(mode_of(data / "devices.json"), 0600u);
      auto devices = parse_device_file(file_text(data / "devices.json"));
      ASSERT_TRUE(devices) << devices.error().message;
      ASSERT_EQ(devices->size(), 1u);
      EXPECT_EQ((*devices)[0].device_id, c.device_id) << "stored as the phone sent it";
      // The desktop was told before the program ended.
      auto shown = notifications.shown();
      ASSERT_EQ(shown.size(), 1u);
      EXPECT_EQ(shown[0].summary, "Phone paired");
      EXPECT_NE(shown[0].id, 0u);
    } else {
      EXPECT_EQ(file_text(data / "devices.json"), before);
      EXPECT_TRUE(notifications.shown().empty());
    }
  }
}

// devices.json with the fake phone's deviceId paired before, holding a certificate
// for "Old Name" (the fake phone's own key, or another one), after another entry.
std::string paired_before(const FakeBluez& bluez, bool same_key) {
  testing::CertificateSpec spec;
  spec.common_name = "Old Name";
  if (same_key) spec.key_pem = bluez.key_path();
  return earlier_devices.substr(0, earlier_devices.rfind("}") + 1) + ",\n  " +
         device_element(PairedDevice{"fake-phone-1", "desk", "{}", testing::make_certificate(spec), 1'715'556'600,
                                     std::nullopt}) +
         "\n]\n";
}

std::vector<std::string> outcomes_heard(const Records& records) {
  std::vector<std::string> out;
  for (const auto& event : events(records, "pair-outcome")) out.push_back(event.detail);
  return out;
}

// In Tokyo's time zone (UTC+9): the entry paired at 2024-05-12 23:30 UTC reads 13 May 2024.
const std::string question = "Fake Phone replaces Old Name, paired 13 May 2024. Replace? [y/N] ";

TEST(PairProgram, AsksBeforeReplacingAPhonePairedBeforeWithAnotherKey) {
  struct Case {
    const char* name;
    bool same_key;
    std::string keys;  // typed once the question is asked; empty: none is asked
    int status;
    std::vector<std::string> last_lines;
    std::vector<std::string> told;
  };
  const Case cases[] = {
      {"the same key: renewed, no question", true, "", 0,
       {"Waiting for confirmation on the phone…", "Paired Fake Phone (fake-phone-1) (certificate renewed)"},
       {"paired ok"}},
      {"answered y", false, "y\r", 0, {question + "y", "Paired Fake Phone (fake-phone-1)"}, {"paired ok"}},
      {"answered n", false, "n\r", 1, {question + "n", "The phone paired before was kept"},
       {"refused ok: The phone paired before was kept"}},
      {"answered with an empty line", false, "\r", 1, {question, "The phone paired before was kept"},
       {"refused ok: The phone paired before was kept"}},
      {"Ctrl-C during the question", false, "\x03", 130, {question + "^C", "Pairing cancelled"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempHome home;
    const fs::path data = home.data_dir();
    FakeBluez bluez({"pair", {}});
    fake::FakeNotifications notifications(bluez.bus_address(), bluez.directory());
    fs::create_directories(data);
    const std::string before = paired_before(bluez, c.same_key);
    std::ofstream(data / "devices.json") << before;

    Terminal terminal(TAVOLET_PAIR_BIN, {{"HOME", home.path().string()},
                                        {"XDG_DATA_HOME", std::nullopt},
                                        {"SPDLOG_LEVEL", std::nullopt},
                                        {"NO_COLOR", "1"},
                                        {"TZ", "JST-9"}});
    ASSERT_TRUE(terminal.wait_for_output("Waiting for the phone…\n")) << terminal.output();
    bluez.write_pair_code(code_line(terminal.output()));
    if (!c.keys.empty()) {
      ASSERT_TRUE(terminal.wait_for_output(question)) << terminal.output();
      terminal.type(c.keys);
    }
    auto status = terminal.wait_for_exit();
    ASSERT_TRUE(status) << terminal.output();
    EXPECT_EQ(*status, c.status) << terminal.output();
    auto lines = lines_of(terminal.output());
    ASSERT_GE(lines.size(), c.last_lines.size());
    EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<std::ptrdiff_t>(c.last_lines.size()), lines.end()),
              c.last_lines);
    EXPECT_EQ(terminal.output().find(question) != std::string::npos, !c.keys.empty());

    ASSERT_TRUE(bluez.wait_until([](const Records& r) { return !events(r, "client-left").empty(); }));
    EXPECT_EQ(outcomes_heard(bluez.records()), c.told);
    auto devices = parse_device_file(file_text(data / "devices.json"));
    ASSERT_TRUE(devices);
    ASSERT_EQ(devices->size(), 2u);
    if (c.status == 0) {
      EXPECT_NE(file_text(data / "devices.json"), before);
      EXPECT_EQ((*devices)[1].device_id, "fake-phone-1");
      EXPECT_GT((*devices)[1].paired_at, 1'715'556'600) << "the new entry in place of the old";
    } else {
      EXPECT_EQ(file_text(data / "devices.json"), before) << "byte for byte";
    }
  }
}

TEST(PairProgram, AnswersNoWhenStandardInputIsNoTerminal) {
  testing::TempHome home;
  FakeBluez bluez({"pair", {}});
  fake::FakeNotifications notifications(bluez.bus_address(), bluez.directory());
  fs::create_directories(home.data_dir());
  const std::string before = paired_before(bluez, false);
  std::ofstream(home.data_dir() / "devices.json") << before;
  testing::ChildOptions options;
  options.program = TAVOLET_PAIR_BIN;
  options.env = testing::service_environment(home.path());
  options.env["TZ"] = "JST-9";
  options.output_dir = home.path() / "run";
  testing::ChildProcess pairing(options);  // standard input: /dev/null
  ASSERT_TRUE(
      testing::eventually([&] { return !code_line(pairing.stdout_text()).empty() || !pairing.running(); }, 60s));
  bluez.write_pair_code(code_line(pairing.stdout_text()));
  auto exit = pairing.wait_for_exit(60s);
  ASSERT_TRUE(exit);
  EXPECT_FALSE(exit->success());
  EXPECT_EQ(exit->code, 1);
  auto out = lines_of(pairing.stdout_text());
  EXPECT_NE(std::find(out.begin(), out.end(), question + "no (standard input is not a terminal)"), out.end())
      << pairing.stdout_text();
  EXPECT_EQ(lines_of(pairing.stderr_text()), std::vector<std::string>{"The phone paired before was kept"});
  EXPECT_EQ(file_text(home.data_dir() / "devices.json"), before);
  ASSERT_TRUE(bluez.wait_until([](const Records& r) { return !events(r, "client-left").empty(); }));
  EXPECT_EQ(outcomes_heard(bluez.records()), std::vector<std::string>{"refused ok: The phone paired before was kept"});
}

// A signal that comes once the pairing's outcome is decided (here while bluetoothd
// takes a minute over the Disconnect) cuts that wait short and changes nothing of the
// outcome: neither its message nor its status.
TEST(PairProgram, ASignalAfterTheOutcomeIsDecidedLeavesIt) {
  struct Case {
    const char* name;
    const char* scenario;
    int status;
    std::string last_line;
  };
  const Case cases[] = {
      {"declined", "pair-declined", 1, "The phone declined: Declined on the phone"},
      {"paired", "pair", 0, "Paired Fake Phone (fake-phone-1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempHome home;
    FakeBluez bluez({c.scenario, {"--disconnect-reply-delay-ms", "60000"}});
    fake::FakeNotifications notifications(bluez.bus_address(), bluez.directory());
    Terminal terminal(TAVOLET_PAIR_BIN, {{"HOME", home.path().string()},
                                        {"XDG_DATA_HOME", std::nullopt},
                                        {"SPDLOG_LEVEL", std::nullopt},
                                        {"NO_COLOR", "1"}});
    ASSERT_TRUE(terminal.wait_for_output("Waiting for the phone…\n")) << terminal.output();
    bluez.write_pair_code(code_line(terminal.output()));
    ASSERT_TRUE(bluez.wait_until([](const Records& r) { return !calls(r, "Device1.Disconnect").empty(); }));
    ::kill(terminal.pid(), SIGTERM);
    auto status = terminal.wait_for_exit();
    ASSERT_TRUE(status) << terminal.output();
    EXPECT_EQ(*status, c.status) << terminal.output();
    EXPECT_EQ(lines_of(terminal.output()).back(), c.last_line);
  }
}

// After a pairing the program waits a few seconds at most for Bluetooth and the
// notification service to finish (here the notification service never answers, and
// this build of the program would wait 10 minutes); Ctrl-C in that wait ends it.
TEST(PairProgram, CtrlCWhileItWaitsToExitEndsIt) {
  testing::TempHome home;
  FakeBluez bluez({"pair", {}});
  fake::FakeNotifications notifications(bluez.bus_address(), bluez.directory(), /*silent=*/true);
  Terminal terminal(TAVOLET_PAIR_LONG_SETTLE_BIN, {{"HOME", home.path().string()},
                                                  {"XDG_DATA_HOME", std::nullopt},
                                                  {"SPDLOG_LEVEL", std::nullopt},
                                                  {"NO_COLOR", "1"}});
  ASSERT_TRUE(terminal.wait_for_output("Waiting for the phone…\n")) << terminal.output();
  bluez.write_pair_code(code_line(terminal.output()));
  ASSERT_TRUE(terminal.wait_for_output("Paired Fake Phone (fake-phone-1)\n")) << terminal.output();
  // The pairing's Bluetooth session has ended: the program is in its last wait.
  ASSERT_TRUE(bluez.wait_until([](const Records& r) { return !events(r, "client-left").empty(); }));
  ASSERT_TRUE(notifications.wait_until([](const auto& shown) { return !shown.empty(); }));
  terminal.type("\x03");
  auto status = terminal.wait_for_exit(std::chrono::minutes(2));
  ASSERT_TRUE(status) << "still waiting for the silent service: " << terminal.output();
  EXPECT_EQ(*status, 0) << "paired all the same";
}

}  // namespace
}  // namespace tavolet
