// The real service refuses other users' connections: checked as root, with a forked
// child acting as another user on the same machine.
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/forked_client.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/temp_home.hpp"

namespace tavolet {
namespace {

using namespace testing;

constexpr uint16_t port = 9001;

std::size_t open_descriptors(pid_t pid) {
  std::size_t count = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++count;
  return count;
}

std::string info_request() { return make_request("GET", "/csc/v2/info", port); }

class OwnerCheckServiceAsRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ASSERT_FALSE(wait_for_port(port, std::chrono::milliseconds(0))) << "127.0.0.1:9001 is already taken";
    ChildOptions options;
    options.program = TAVOLET_SERVICE_BIN;
    options.env = service_environment(home.path());
    options.env["SPDLOG_LEVEL"] = "warn";
    options.output_dir = home.path() / "run";
    service = std::make_unique<ChildProcess>(options);
    ASSERT_TRUE(wait_for_listening(port, *service)) << service->stderr_text();
  }

  std::size_t refusals() const {
    const std::string log = service->stdout_text();
    std::size_t count = 0;
    for (auto at = log.find("refused a connection from user 65534"); at != std::string::npos;
         at = log.find("refused a connection from user 65534", at + 1))
      ++count;
    return count;
  }

  TempHome home;
  std::unique_ptr<ChildProcess> service;
};

TEST_F(OwnerCheckServiceAsRoot, AnotherUsersRequestIsRefusedAndItsConnectionClosed) {
  // The other user sends two requests at once; only the first is answered.
  std::string seen = as_user(other_uid, [] {
    HttpConnection connection(port);
    if (!connection.send(info_request() + info_request())) return std::string("send failed");
    auto reply = connection.read_response();
    if (!reply) return std::string("no reply");
    return std::to_string(reply->status) + " body=[" + reply->body + "] connection=" +
           reply->header("connection").value_or("-") + " closed=" + (connection.wait_closed() ? "yes" : "no");
  });
  EXPECT_EQ(seen, "403 body=[] connection=close closed=yes");
  EXPECT_TRUE(eventually([&] { return refusals() == 1; })) << service->stdout_text();

  auto own = round_trip(port, info_request());
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 200);
  EXPECT_EQ(refusals(), 1u);
  EXPECT_EQ(service->stdout_text().find("error"), std::string::npos) << service->stdout_text();
}

TEST_F(OwnerCheckServiceAsRoot, AnotherUsersConnectionsNeitherHoldUpTheOwnerNorLeakDescriptors) {
  // The first request also opens the netlink socket that every look-up shares.
  auto first = round_trip(port, info_request());
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200);
  ASSERT_TRUE(eventually([&] { return open_descriptors(service->pid()) > 0; }));
  const std::size_t before = open_descriptors(service->pid());

  // 100 connections held open, then 1,000 that leave at once (half with a reset).
  ForkedClient other(other_uid, [](const auto& report, const auto& until_told) {
    std::vector<std::unique_ptr<HttpConnection>> held;
    for (int i = 0; i < 100; ++i) held.push_back(std::make_unique<HttpConnection>(port));
    report("holding");
    for (int i = 0; i < 1000; ++i) {
      HttpConnection passing(port);
      if (i % 2) passing.reset();
    }
    report("passed");
    until_told();
  });
  ASSERT_EQ(other.next_line(), "holding");
  for (int i = 0; i < 5; ++i) {
    auto own = round_trip(port, info_request());
    ASSERT_TRUE(own);
    EXPECT_EQ(own->status, 200);
  }
  ASSERT_EQ(other.next_line(), "passed");
  auto own = round_trip(port, info_request());
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 200);
  ASSERT_TRUE(other.finish());

  EXPECT_TRUE(eventually([&] { return open_descriptors(service->pid()) <= before; }))
      << open_descriptors(service->pid()) << " descriptors open, " << before << " before";
  EXPECT_TRUE(service->running());
}

}  // namespace
}  // namespace tavolet
