// The listening socket and the accept loop.
#include "core/http/server.hpp"

#include "core/csc/server.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/util/log.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/test_server.hpp"

namespace tavolet {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const tcp::endpoint any_loopback_port(asio::ip::address_v4::loopback(), 0);

TEST(Listener, ReportsABindFailureWithTheSystemsReason) {
  asio::io_context io;
  auto first = http::listen_on(io.get_executor(), any_loopback_port);
  ASSERT_TRUE(first) << first.error().message;
  auto port = first->local_endpoint().port();
  auto second = http::listen_on(io.get_executor(), tcp::endpoint(asio::ip::address_v4::loopback(), port));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "bind 127.0.0.1:" + std::to_string(port) + ": Address already in use");
}

TEST(Listener, ReusesTheAddressWithTheSystemsLargestBacklog) {
  asio::io_context io;
  auto acceptor = http::listen_on(io.get_executor(), any_loopback_port);
  ASSERT_TRUE(acceptor);
  tcp::acceptor::reuse_address reuse;
  acceptor->get_option(reuse);
  EXPECT_TRUE(reuse.value());
  int somaxconn = 0;
  std::ifstream("/proc/sys/net/core/somaxconn") >> somaxconn;
  EXPECT_EQ(http::max_listen_backlog(), std::max(somaxconn, static_cast<int>(SOMAXCONN)));
}

// Reads what a child writes to `fd` until `needle` appears.
bool wait_for_output(int fd, std::string& seen, std::string_view needle) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (seen.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    seen.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

// What a stuck child holds and where its threads wait, for a failure message.
std::string describe_process(pid_t pid) {
  namespace fs = std::filesystem;
  std::string text = "\nchild descriptors:";
  std::error_code ec;
  const fs::path proc = "/proc/" + std::to_string(pid);
  for (const auto& entry : fs::directory_iterator(proc / "fd", ec))
    text += " " + entry.path().filename().string() + "->" + fs::read_symlink(entry.path(), ec).string();
  text += "\nchild threads:";
  for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
    std::string stat, wchan;
    std::getline(std::ifstream(task.path() / "stat"), stat);
    std::getline(std::ifstream(task.path() / "wchan"), wchan);
    text += "\n  " + stat + " wchan=" + wchan;
  }
  return text;
}

// In a child process (its own file descriptor limit), a server that runs out of
// descriptors logs the accept error, pauses, and accepts again once some are free
// (the descriptors it holds in reserve are given back after the failure was seen).
// The child serves one request, logs and waits on a timer before its descriptors
// run out, so that the sanitizers' first-use checks (which need a descriptor of
// their own) are behind it.
TEST(AcceptLoop, LogsAnAcceptFailureAndKeepsAccepting) {
  int out[2], control[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(control), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(control[1]);
    ::setenv("NO_COLOR", "1", 1);
    log::init();
    asio::io_context io;
    auto acceptor = http::listen_on(io.get_executor(), any_loopback_port);
    if (!acceptor) ::_exit(2);
    uint16_t port = acceptor->local_endpoint().port();
    asio::co_spawn(io, serve_on(testing::make_state(), std::move(*acceptor)), asio::detached);
    asio::steady_timer warm_timer(io, std::chrono::milliseconds(1));
    warm_timer.async_wait([](auto) {});
    std::thread runner([&io] { io.run(); });
    log::get("csc")->error("warm-up: {}", std::string("ready"));
    std::printf("port %u\n", port);
    std::fflush(stdout);
    char go;
    if (::read(control[0], &go, 1) != 1) ::_exit(3);
    // Exactly two free descriptors from here on: the third connection finds none.
    int highest = 0;
    for (int fd = 0; fd < 4096; ++fd)
      if (::fcntl(fd, F_GETFD) != -1) highest = fd;
    rlimit limit{static_cast<rlim_t>(highest + 1), static_cast<rlim_t>(highest + 1)};
    ::setrlimit(RLIMIT_NOFILE, &limit);
    std::vector<int> fillers;
    for (int fd; (fd = ::dup(STDERR_FILENO)) >= 0;) fillers.push_back(fd);
    for (int i = 0; i < 2 && !fillers.empty(); ++i) {
      ::close(fillers.back());
      fillers.pop_back();
    }
    std::printf("limited\n");
    std::fflush(stdout);
    // Once the test has seen the failure, the descriptors come back.
    if (::read(control[0], &go, 1) != 1) ::_exit(3);
    for (int fd : fillers) ::close(fd);
    std::printf("freed\n");
    std::fflush(stdout);
    runner.join();
    ::_exit(0);
  }
  ::close(out[1]);
  ::close(control[0]);
  struct Reaper {
    pid_t pid;
    int out, control;
    ~Reaper() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      ::close(out);
      ::close(control);
    }
  } reaper{child, out[0], control[1]};

  std::string output;
  ASSERT_TRUE(wait_for_output(out[0], output, "port ")) << output;
  ASSERT_TRUE(wait_for_output(out[0], output, "\n")) << output;
  uint16_t port = static_cast<uint16_t>(std::stoi(output.substr(output.find("port ") + 5)));
  auto info = testing::make_request("GET", "/csc/v2/info", port);
  auto warm = testing::round_trip(port, info);
  ASSERT_TRUE(warm);
  ASSERT_EQ(::write(control[1], "g", 1), 1);
  ASSERT_TRUE(wait_for_output(out[0], output, "limited")) << output;
  {
    std::vector<std::unique_ptr<testing::HttpConnection>> clients;
    for (int i = 0; i < 4; ++i) clients.push_back(std::make_unique<testing::HttpConnection>(port));
    ASSERT_TRUE(wait_for_output(out[0], output, "accept error: Too many open files")) << output;
  }
  ASSERT_EQ(::write(control[1], "f", 1), 1);
  ASSERT_TRUE(wait_for_output(out[0], output, "freed")) << output;
  auto reply = testing::round_trip(port, info);
  ASSERT_TRUE(reply) << output << describe_process(child);
  EXPECT_EQ(reply->status, 200);
  EXPECT_NE(output.find("error csc: accept error: Too many open files"), std::string::npos) << output;
}

}  // namespace
}  // namespace tavolet
