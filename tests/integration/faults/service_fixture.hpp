#pragma once
// tavolet-service on 127.0.0.1:9001 with a temporary HOME, default logging (errors
// only) and a chosen devices.json, for the fault tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/child_process.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/temp_home.hpp"

namespace tavolet::testing {

inline constexpr uint16_t service_port = 9001;

// A bare client socket to the service, for leaving a connection at an exact point.
class RawClient {
 public:
  RawClient() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval timeout{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(service_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) close();
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Waits for at least one byte of the reply; the count received (0: closed or timed out).
  size_t receive_some() {
    char buffer[4096];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
  // Closes with a TCP reset: anything unread or unsent is thrown away.
  void reset() {
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close();
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

class ServiceFixture : public ::testing::Test {
 protected:
  void start(const std::string& devices_json = "[]") {
    std::filesystem::create_directories(home_.data_dir());
    std::ofstream(home_.data_dir() / "devices.json") << devices_json;
    ChildOptions options{.program = TAVOLET_SERVICE_BIN, .output_dir = home_.path()};
    options.env = service_environment(home_.path());
    service_ = std::make_unique<ChildProcess>(options);
    ASSERT_TRUE(wait_for_listening(service_port, *service_)) << service_->stderr_text();
    // The first request also opens the netlink socket that every connection's owner
    // look-up shares: descriptor counts taken from here on start from the serving state.
    expect_serving();
  }

  // Number of descriptors the service holds open.
  size_t open_descriptors() const {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(service_->pid()) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      ++n;
    return n;
  }

  // The service still runs and answers a new client.
  void expect_serving() {
    ASSERT_TRUE(service_->running()) << service_->stderr_text();
    auto reply = round_trip(service_port, make_request("GET", "/csc/v2/info", service_port));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
  }

  TempHome home_;
  std::unique_ptr<ChildProcess> service_;
};

}  // namespace tavolet::testing
