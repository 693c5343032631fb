// tavolet-desktop as a whole: started as a child process with a private home on
// Qt's offscreen platform. These tests bind 127.0.0.1:9001.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child.hpp"

namespace tavolet {
namespace {

namespace fs = std::filesystem;
using apptest::Child;
using apptest::EnvChanges;
using apptest::eventually;

constexpr uint16_t kPort = 9001;
const char* const kShown = "test-hook: window shown";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tavolet-desktop-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(home_, ignored))
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(home_, ignored);
  }

  fs::path data_dir() const { return home_ / "home" / ".local" / "share" / "tavolet"; }
  fs::path close_file() const { return home_ / "close-now"; }

  // A fresh user on the offscreen platform with the default log filter.
  EnvChanges environment() const {
    return {{"HOME", (home_ / "home").string()},
            {"XDG_DATA_HOME", std::nullopt},
            {"SPDLOG_LEVEL", std::nullopt},
            {"NO_COLOR", "1"},
            {"QT_QPA_PLATFORM", "offscreen"},
            {"TAVOLET_TEST_CLOSE_FILE", close_file().string()}};
  }

  std::unique_ptr<Child> start(const char* program, EnvChanges env, const char* run_name = "run") {
    fs::create_directories(home_ / "home");
    return std::make_unique<Child>(program, env, home_ / run_name);
  }

  bool window_shown(Child& child) {
    return eventually([&] { return contains(child.err(), kShown) || !child.running(); }) &&
           contains(child.err(), kShown);
  }

  void close_window() { std::ofstream(close_file()).put('\n'); }

  fs::path home_;
};

TEST_F(ProgramTest, ClosingTheWindowEndsWithStatusZeroAndFreesThePort) {
  auto env = environment();
  env["SPDLOG_LEVEL"] = "info";
  auto desktop = start(TAVOLET_DESKTOP_HOOKED_BIN, env);
  ASSERT_TRUE(window_shown(*desktop)) << desktop->err();
  ASSERT_TRUE(eventually([&] { return apptest::accepts_connections(kPort); })) << desktop->out();

  // A request in progress when the window closes is cut off without a reply.
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string partial =
      "POST /csc/v2/signatures/signHash HTTP/1.1\r\nHost: 127.0.0.1:9001\r\n"
      "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{";
  ASSERT_EQ(::send(client, partial.data(), partial.size(), MSG_NOSIGNAL), static_cast<ssize_t>(partial.size()));

  close_window();
  auto exit = desktop->wait_for_exit();
  ASSERT_TRUE(exit) << "still running after the window was closed";
  EXPECT_TRUE(exit->exited) << "ended by signal " << exit->code << "\n" << desktop->err();
  EXPECT_EQ(exit->code, 0) << desktop->err();
  EXPECT_TRUE(apptest::can_bind(kPort)) << "port 9001 is still taken";
  char reply[256];
  ssize_t got = ::recv(client, reply, sizeof reply, 0);
  EXPECT_LE(got, 0) << "the cut request got a reply: " << std::string(reply, got > 0 ? got : 0);
  ::close(client);

  const std::string out = desktop->out();
  EXPECT_TRUE(contains(out, "Generated new SAD HMAC secret")) << out;
  EXPECT_TRUE(contains(out, "Tavolet Desktop Companion started")) << out;
  EXPECT_FALSE(contains(out, "CSC bridge failed")) << out;
  struct stat info {};
  ASSERT_EQ(::stat((data_dir() / ".sad_secret").c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 32);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(ProgramTest, PortAlreadyHeldLeavesTheWindowOpenWithOneErrorLine) {
  // Address reuse, so that connections of earlier tests in TIME_WAIT do not matter;
  // a listening socket still keeps every other listener off the port.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
      << "port 9001 is taken by another process";
  ASSERT_EQ(::listen(holder, 4), 0);

  auto desktop = start(TAVOLET_DESKTOP_HOOKED_BIN, environment());
  ASSERT_TRUE(window_shown(*desktop)) << desktop->err();
  ASSERT_TRUE(eventually([&] { return contains(desktop->out(), "CSC bridge failed: "); })) << desktop->out();
  EXPECT_TRUE(desktop->running()) << "the window stays open";

  close_window();
  auto exit = desktop->wait_for_exit();
  ::close(holder);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->code, 0) << desktop->err();
  auto lines = lines_of(desktop->out());
  ASSERT_EQ(lines.size(), 1u) << desktop->out();
  EXPECT_TRUE(contains(lines[0], "CSC bridge failed: ")) << lines[0];
  EXPECT_TRUE(contains(lines[0], "error")) << lines[0];
}

TEST_F(ProgramTest, StartUpFailuresEndWithErrorAndStatusOneWithoutAWindow) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    std::function<void(const fs::path& data_dir, const fs::path& home)> arrange;
    std::string message_part;
    bool needs_non_root;
  };
  const Case cases[] = {
      {"secret path is a directory",
       [](const fs::path& dir, const fs::path&) { fs::create_directories(dir / ".sad_secret"); }, ".sad_secret",
       false},
      {"31-byte secret in a read-only data directory",
       [](const fs::path& dir, const fs::path&) {
         fs::create_directories(dir);
         std::ofstream(dir / ".sad_secret", std::ios::binary) << std::string(31, 'x');
         fs::permissions(dir / ".sad_secret", fs::perms::owner_read);
         fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
       },
       ".sad_secret", true},
      {"data directory under a regular file",
       [](const fs::path&, const fs::path& home) {
         fs::create_directories(home / ".local");
         std::ofstream(home / ".local" / "share") << "not a directory";
       },
       "data directory", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_non_root && root) continue;  // root writes anywhere; the directory case covers it
    TearDown();
    SetUp();
    fs::create_directories(home_ / "home");
    c.arrange(data_dir(), home_ / "home");
    auto desktop = start(TAVOLET_DESKTOP_BIN, environment());
    auto exit = desktop->wait_for_exit();
    ASSERT_TRUE(exit) << "still running";
    EXPECT_TRUE(exit->exited) << "ended by signal " << exit->code;
    EXPECT_EQ(exit->code, 1);
    const std::string err = desktop->err();
    EXPECT_EQ(err.rfind("Error: ", 0), 0u) << err;
    EXPECT_TRUE(contains(err, c.message_part)) << err;
    EXPECT_EQ(desktop->out(), "");
  }
}

TEST_F(ProgramTest, NoWindowingBackEndEndsWithErrorAndStatusOneNeverAnAbort) {
  // A plugin file the toolkit finds but cannot load: it would abort without the guard.
  const fs::path fake_plugins = home_ / "plugins";
  fs::create_directories(fake_plugins);
  std::ofstream(fake_plugins / "libqbroken.so") << "not a plugin";
  const std::optional<std::string> unset;
  const struct {
    const char* name;
    EnvChanges env;
    std::string message_part;
  } cases[] = {
      {"no display at all",
       {{"QT_QPA_PLATFORM", unset}, {"DISPLAY", unset}, {"WAYLAND_DISPLAY", unset}, {"XDG_SESSION_TYPE", unset}},
       "no windowing back end"},
      {"X display nobody serves", {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", ":7391"}}, "no windowing back end"},
      {"platform plugin that cannot load",
       {{"QT_QPA_PLATFORM", "broken"}, {"QT_QPA_PLATFORM_PLUGIN_PATH", fake_plugins.string()}},
       "cannot start the windowing system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = environment();
    for (const auto& [name, value] : c.env) env[name] = value;
    auto desktop = start(TAVOLET_DESKTOP_BIN, env, c.name);
    auto exit = desktop->wait_for_exit();
    ASSERT_TRUE(exit) << "still running";
    EXPECT_TRUE(exit->exited) << "ended by signal " << exit->code;
    EXPECT_FALSE(exit->core_dumped);
    EXPECT_EQ(exit->code, 1);
    const auto lines = lines_of(desktop->err());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("Error: ", 0), 0u) << desktop->err();
    EXPECT_TRUE(contains(lines.back(), c.message_part)) << desktop->err();
  }
}

}  // namespace
}  // namespace tavolet
