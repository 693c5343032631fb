// serve() itself on 127.0.0.1:9001, inside a private network namespace of a child
// process so that no other program's port is touched (skipped where the system allows
// no such namespace).
#include "core/csc/server.hpp"

#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/util/log.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/test_server.hpp"

namespace tavolet {
namespace {

namespace asio = boost::asio;

bool write_file(const char* path, const std::string& text) {
  FILE* file = std::fopen(path, "w");
  if (!file) return false;
  const bool written = std::fputs(text.c_str(), file) >= 0;
  return std::fclose(file) == 0 && written;
}

// A user without the right to make a network namespace makes it inside a user
// namespace of its own, where it keeps its user and group ids.
bool enter_private_network() {
  if (::unshare(CLONE_NEWNET) != 0) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    if (!write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
        !write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n"))
      return false;
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
  ::close(fd);
  return up;
}

// The child's last line tells the parent the outcome.
[[noreturn]] void finish(int code, const std::string& line) {
  std::printf("\n%s\n", line.c_str());
  std::fflush(stdout);
  ::_exit(code);
}

[[noreturn]] void child_main() {
  if (!enter_private_network()) finish(0, "SKIP no network namespace");
  ::setenv("SPDLOG_LEVEL", "info", 1);
  ::setenv("NO_COLOR", "1", 1);
  log::init();
  auto state = testing::make_state({"phone-1"});

  // Port taken: the bind error comes back, nothing is logged.
  {
    asio::io_context io;
    asio::ip::tcp::acceptor blocker(io, {asio::ip::address_v4::loopback(), api_port});
    auto result = asio::co_spawn(io, serve(state), asio::use_future);
    io.run();
    auto value = result.get();
    if (value) finish(1, "FAIL serve succeeded on a taken port");
    std::printf("bind error: %s\n", value.error().message.c_str());
    std::fflush(stdout);
  }
  // Port free: listening message, then requests are served.
  asio::io_context io;
  asio::co_spawn(io, serve(state), asio::detached);
  std::thread runner([&io] { io.run(); });
  runner.detach();
  // Poll until the listener is up.
  std::optional<testing::HttpResponse> reply;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(reply = testing::round_trip(api_port, testing::make_request("GET", "/csc/v2/info", api_port))) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!reply || reply->status != 200) finish(1, "FAIL no info reply on 9001");
  auto host = testing::round_trip(api_port, testing::make_request("GET", "/csc/v2/info", api_port, {}, {}, "localhost:9001"));
  if (!host || host->status != 200) finish(1, "FAIL localhost:9001 refused");
  finish(0, "OK");
}

TEST(Serve, BindsThePortLogsAndServesOrReturnsTheBindError) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    child_main();
  }
  ::close(out[1]);
  std::string output;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (output.find("\nSKIP") != std::string::npos) GTEST_SKIP() << "no private network namespace here";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_NE(output.find("\nOK\n"), std::string::npos) << output;
  EXPECT_NE(output.find("bind error: bind 127.0.0.1:9001: Address already in use\n"), std::string::npos) << output;
  // Logged once, by the serve() that could bind, and after the failed one.
  auto listening = output.find("csc: CSC API bridge listening on http://127.0.0.1:9001");
  ASSERT_NE(listening, std::string::npos) << output;
  auto line_start = output.rfind('\n', listening) + 1;
  EXPECT_NE(output.substr(line_start, listening - line_start).find("info"), std::string::npos) << output;
  EXPECT_GT(listening, output.find("bind error:"));
  EXPECT_EQ(output.find("CSC API bridge listening", listening + 10), std::string::npos) << output;
}

}  // namespace
}  // namespace tavolet
