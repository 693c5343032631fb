// The service out of file descriptors: accepting fails, is logged and paused, and
// resumes once clients have given descriptors back.
#include <sys/resource.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/integration/faults/service_fixture.hpp"

namespace tavolet::testing {
namespace {

using DescriptorExhaustion = ServiceFixture;

// Seconds within the day of each "accept error" line, from its timestamp.
std::vector<double> accept_error_times(const std::string& log) {
  static const std::regex line(R"((\d\d):(\d\d):(\d\d(?:\.\d+)?)[^\n]*accept error: )");
  std::vector<double> times;
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
    times.push_back(std::stoi((*it)[1]) * 3600.0 + std::stoi((*it)[2]) * 60.0 + std::stod((*it)[3]));
  return times;
}

TEST_F(DescriptorExhaustion, AcceptErrorIsLoggedAndPausedUntilClientsFreeDescriptors) {
  start();
  const size_t baseline = open_descriptors();
  const struct rlimit low {baseline + 2, baseline + 2};
  ASSERT_EQ(::prlimit(service_->pid(), RLIMIT_NOFILE, &low, nullptr), 0);

  std::vector<std::unique_ptr<HttpConnection>> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(std::make_unique<HttpConnection>(service_port));
    ASSERT_TRUE(clients.back()->connected());
  }
  ASSERT_TRUE(eventually([&] { return accept_error_times(service_->stdout_text()).size() >= 3; }))
      << service_->stdout_text() << service_->stderr_text();
  EXPECT_NE(service_->stdout_text().find("accept error: Too many open files"), std::string::npos)
      << service_->stdout_text();

  // After each failure accepting pauses for a second instead of spinning.
  auto times = accept_error_times(service_->stdout_text());
  for (size_t i = 1; i < times.size(); ++i) {
    double gap = times[i] - times[i - 1];
    if (gap < 0) gap += 24 * 3600;  // past midnight
    EXPECT_GE(gap, 0.99) << service_->stdout_text();
  }
  ASSERT_TRUE(service_->running()) << service_->stderr_text();

  // Clients leaving give the descriptors back; the limit stays low.
  clients.clear();
  ASSERT_TRUE(eventually([&] { return open_descriptors() <= baseline; })) << open_descriptors();
  ASSERT_TRUE(eventually([&] {
    auto reply = round_trip(service_port, make_request("GET", "/csc/v2/info", service_port));
    return reply && reply->status == 200;
  })) << service_->stdout_text();
  expect_serving();
}

}  // namespace
}  // namespace tavolet::testing
