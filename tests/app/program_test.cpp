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
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/temp_home.hpp"

namespace tavolet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildOptions;
using testing::ChildProcess;
using testing::EnvChanges;
using testing::eventually;

// Runs the desktop program as a child process and judges it from outside, by its exit status,
// output streams, files and hold on one TCP port. Each test builds on a private home:
// environment() describes the child's surroundings, start() launches it, and eventually() or
// wait_for_exit() waits with a 60-second limit. Tests that need the window shown or closed use the
// hooked binary, which reports on stderr and is told to close through a file in that home. Because
// the port is fixed, two of these tests cannot run at the same time on one machine.
constexpr uint16_t api_port = 9001;
const char* const shown_line = "test-hook: window shown";



// Whether something accepts TCP connections on 127.0.0.1:port right now.
bool accepts_connections(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Connects and hangs up at once, so a polled server sees short connections that carry no
  // request.
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// Whether a listener with address reuse (as servers bind) can take the port.
bool can_bind(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A server needs both steps, so a port counts as free only if bind and listen both succeed.
  bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return bound;
}

class ProgramTest : public ::testing::Test {
 protected:
  // Also called by hand inside a test that wants a new home per case. The new home is built before
  // the assignment destroys the old one, so a child using the old home must be finished by then.
  void SetUp() override { home_ = std::make_unique<testing::TempHome>(); }

  const fs::path& home() const { return home_->path(); }
  fs::path data_dir() const { return home_->data_dir(); }
  fs::path close_file() const { return home() / "close-now"; }

  // A fresh user on the offscreen platform with the default log filter.
  EnvChanges environment() const {
    EnvChanges env = testing::service_environment(home());
    env["QT_QPA_PLATFORM"] = "offscreen";
    // Only names the file. It does not exist until close_window() creates it, so a child may run
    // for as long as the test needs.
    env["TAVOLET_TEST_CLOSE_FILE"] = close_file().string();
    return env;
  }

  // The run name picks the directory that receives the child's output. Several starts within one
  // home need different names to keep their output apart; the default suits one start per home.
  std::unique_ptr<ChildProcess> start(const char* program, EnvChanges env, const std::string& run_name = "run") {
    ChildOptions options;
    options.program = program;
    options.env = std::move(env);
    options.output_dir = home() / "runs" / run_name;
    return std::make_unique<ChildProcess>(options);
  }

  bool window_shown(ChildProcess& child) {
    // The wait also ends when the child dies, so a failed start is reported at once and not after
    // 60 seconds. The text is then checked again, since the wait alone cannot tell a shown window
    // from a dead child.
    return eventually([&] { return child.stderr_text().contains(shown_line) || !child.running(); }, 60s) &&
           child.stderr_text().contains(shown_line);
  }

  // The temporary stream is closed at the end of the statement, so the file is complete on disk
  // when this returns.
  void close_window() { std::ofstream(close_file()).put('\n'); }

  std::unique_ptr<testing::TempHome> home_;
};

TEST_F(ProgramTest, ClosingTheWindowEndsWithStatusZeroAndFreesThePort) {
  auto env = environment();
  // The start-up messages checked at the end do not pass the default log filter, under which
  // stdout stays empty.
  env["SPDLOG_LEVEL"] = "info";
  auto desktop = start(TAVOLET_DESKTOP_HOOKED_BIN, env);
  ASSERT_TRUE(window_shown(*desktop)) << desktop->stderr_text();
  // A visible window does not prove that the port is open yet, so the port gets a wait of its own.
  ASSERT_TRUE(eventually([&] { return accepts_connections(api_port); }, 60s)) << desktop->stdout_text();

  // A request in progress when the window closes is cut off without a reply.
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(api_port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The headers promise 100 body bytes but only "{" follows, so the server still lacks 99 and the
  // request stays in progress.
  const std::string partial =
      "POST /csc/v2/signatures/signHash HTTP/1.1\r\nHost: 127.0.0.1:9001\r\n"
      "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{";
  // MSG_NOSIGNAL turns a connection closed by the peer into an error return; otherwise SIGPIPE
  // could end the whole test run.
  ASSERT_EQ(::send(client, partial.data(), partial.size(), MSG_NOSIGNAL), static_cast<ssize_t>(partial.size()));

  close_window();
  auto exit = desktop->wait_for_exit(60s);
  ASSERT_TRUE(exit) << "still running after the window was closed";
  EXPECT_TRUE(exit->exited) << "ended by signal " << exit->code << "\n" << desktop->stderr_text();
  EXPECT_EQ(exit->code, 0) << desktop->stderr_text();
  EXPECT_TRUE(can_bind(api_port)) << "port 9001 is still taken";
  char reply[256];
  // This cannot block: the child has exited, so its end of the connection is closed. A result of 0
  // is an orderly close and -1 a reset, both accepted; a positive count means that reply bytes
  // came.
  ssize_t got = ::recv(client, reply, sizeof reply, 0);
  EXPECT_LE(got, 0) << "the cut request got a reply: " << std::string(reply, got > 0 ? got : 0);
  ::close(client);

  const std::string out = desktop->stdout_text();
  EXPECT_TRUE(out.contains("Generated new SAD HMAC secret")) << out;
  EXPECT_TRUE(out.contains("Tavolet Desktop Companion started")) << out;
  EXPECT_FALSE(out.contains("CSC bridge failed")) << out;
  struct stat info {};
  ASSERT_EQ(::stat((data_dir() / ".sad_secret").c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 32);
  // The mask drops the file type bits that st_mode carries beside the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(ProgramTest, ShippedProgramServesTheApiBesideItsWindow) {
  auto desktop = start(TAVOLET_DESKTOP_BIN, environment());
  // The port is the sign of readiness here, since this test does not rely on the hook's line on
  // stderr.
  ASSERT_TRUE(testing::wait_for_listening(api_port, *desktop, 60s)) << desktop->stderr_text();
  EXPECT_TRUE(desktop->running());
  EXPECT_EQ(desktop->stdout_text(), "") << "nothing is logged with the default filter";
  desktop->kill();
}

TEST_F(ProgramTest, PortAlreadyHeldLeavesTheWindowOpenWithOneErrorLine) {
  // Address reuse, so that connections of earlier tests in TIME_WAIT do not matter;
  // a listening socket still keeps every other listener off the port.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(api_port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
      << "port 9001 is taken by another process";
  // Listening is what keeps the port taken. On Linux, two sockets that both set SO_REUSEADDR may
  // bind the same port while neither listens, so a bind alone would not stop the child.
  ASSERT_EQ(::listen(holder, 4), 0);

  auto desktop = start(TAVOLET_DESKTOP_HOOKED_BIN, environment());
  ASSERT_TRUE(window_shown(*desktop)) << desktop->stderr_text();
  // Wait for the message before closing the window, or the program could end before its failed
  // bind is logged.
  ASSERT_TRUE(eventually([&] { return desktop->stdout_text().contains("CSC bridge failed: "); }, 60s)) << desktop->stdout_text();
  EXPECT_TRUE(desktop->running()) << "the window stays open";

  close_window();
  auto exit = desktop->wait_for_exit(60s);
  ::close(holder);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->code, 0) << desktop->stderr_text();
  // The default filter is in force, so the error must be the only line on stdout.
  auto lines = testing::non_empty_lines(desktop->stdout_text());
  ASSERT_EQ(lines.size(), 1u) << desktop->stdout_text();
  EXPECT_TRUE(lines[0].contains("CSC bridge failed: ")) << lines[0];
  EXPECT_TRUE(lines[0].contains("error")) << lines[0];
}

TEST_F(ProgramTest, StartUpFailuresEndWithErrorAndStatusOneWithoutAWindow) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    std::function<void(const fs::path& data_dir, const fs::path& home)> arrange;
    std::string message_part;
    // Root ignores permission bits, so a read-only directory would not make the write fail.
    bool needs_non_root;
  };
  const Case cases[] = {
      {"secret path is a directory",
       [](const fs::path& dir, const fs::path&) { fs::create_directories(dir / ".sad_secret"); }, ".sad_secret",
       false},
      {"31-byte secret in a read-only data directory",
       [](const fs::path& dir, const fs::path&) {
         fs::create_directories(dir);
         // With 31 bytes the file has the wrong length and must be replaced, which the read-only
         // directory prevents. A 32-byte file would simply be used.
         std::ofstream(dir / ".sad_secret", std::ios::binary) << std::string(31, 'x');
         fs::permissions(dir / ".sad_secret", fs::perms::owner_read);
         fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
       },
       ".sad_secret", true},
      {"data directory that others may write",
       [](const fs::path& dir, const fs::path&) {
         fs::create_directories(dir);
         // Set explicitly because the umask would strip bits from a newly created directory.
         fs::permissions(dir, fs::perms(0777));
       },
       "is writable by other users (permissions 0777): run chmod go-w", false},
      {"secret that others may read",
       [](const fs::path& dir, const fs::path&) {
         fs::create_directories(dir);
         // The length is right, so the permissions are the only ground for refusal.
         std::ofstream(dir / ".sad_secret", std::ios::binary) << std::string(32, 'x');
         fs::permissions(dir / ".sad_secret", fs::perms(0644));
       },
       "/.sad_secret: it is readable by other users (permissions 0644): run chmod 600", false},
      {"data directory under a regular file",
       [](const fs::path&, const fs::path& home) {
         fs::create_directories(home / ".local");
         // A regular file stands where a directory is needed, so nothing can be created beneath
         // it.
         std::ofstream(home / ".local" / "share") << "not a directory";
       },
       "data directory", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_non_root && root) continue;  // root writes anywhere; the directory case covers it
    // Each case gets a new home, so that files and permissions arranged for one do not affect the
    // next. It must come before arrange, which works on the current home.
    SetUp();
    c.arrange(data_dir(), home());
    auto desktop = start(TAVOLET_DESKTOP_BIN, environment());
    auto exit = desktop->wait_for_exit(60s);
    ASSERT_TRUE(exit) << "still running";
    EXPECT_TRUE(exit->exited) << "ended by signal " << exit->code;
    EXPECT_EQ(exit->code, 1);
    const std::string err = desktop->stderr_text();
    // rfind with position 0 matches only at the start, so the error must be the first thing on
    // stderr.
    EXPECT_EQ(err.rfind("Error: ", 0), 0u) << err;
    EXPECT_TRUE(err.contains(c.message_part)) << err;
    EXPECT_EQ(desktop->stdout_text(), "");
  }
}

TEST_F(ProgramTest, NoWindowingBackEndEndsWithErrorAndStatusOneNeverAnAbort) {
  // A plugin file the toolkit finds but cannot load: it would abort without the guard.
  const fs::path fake_plugins = home() / "plugins";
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
    // Applied last so that a case overrides the offscreen platform set by environment(), which
    // would otherwise start without any display.
    for (const auto& [name, value] : c.env) env[name] = value;
    // All cases share one home, so the case name keeps their output apart.
    auto desktop = start(TAVOLET_DESKTOP_BIN, env, c.name);
    auto exit = desktop->wait_for_exit(60s);
    ASSERT_TRUE(exit) << "still running";
    EXPECT_TRUE(exit->exited) << "ended by signal " << exit->code;
    EXPECT_EQ(exit->code, 1);
    const auto lines = testing::non_empty_lines(desktop->stderr_text());
    ASSERT_FALSE(lines.empty());
    // Only the last line must be the program's own error, as the toolkit may print messages before
    // it.
    EXPECT_EQ(lines.back().rfind("Error: ", 0), 0u) << desktop->stderr_text();
    EXPECT_TRUE(lines.back().contains(c.message_part)) << desktop->stderr_text();
  }
}

}  // namespace
}  // namespace tavolet
