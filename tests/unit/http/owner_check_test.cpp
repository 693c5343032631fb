// Who owns the client end of a loopback connection, and the server's refusal of
// other users' connections. Tests that need a second user (suites ending in AsRoot)
// run as root and fork a child under another user id; elsewhere they are skipped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/sinks/ostream_sink.h>

#include "core/http/peer_owner.hpp"
#include "core/http/peer_process.hpp"
#include "core/http/route.hpp"
#include "core/http/server.hpp"
#include "tests/support/forked_client.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/test_server.hpp"

namespace tavolet {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using testing::other_uid;

// A listener on 127.0.0.1 and the server's end of one accepted connection.
class Listener {
 public:
  // Port 0 lets the system pick a free port. The acceptor listens from here on, so a client can
  // finish connecting before `accept()` is called.
  Listener() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void accept() {
    socket_.emplace(io_);
    acceptor_.accept(*socket_);
  }
  // Needs an earlier `accept()`, because it reads both endpoints from `socket_`. They are passed
  // as the server sees them: the remote endpoint is the client whose owner is wanted.
  http::OwnerAnswer owner(http::OwnerSource source) {
    auto lookup = asio::co_spawn(io_, http::owner_of(socket_->local_endpoint(), socket_->remote_endpoint(), source),
                                 asio::use_future);
    // `run()` leaves the io_context stopped when its work is done. Without the restart, a second
    // lookup would never run and `get()` would block for good.
    io_.restart();
    io_.run();
    return lookup.get();
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::optional<tcp::socket> socket_;
};

// A client socket to 127.0.0.1:port, from an IPv4 socket or an IPv6 one (to the
// IPv4-mapped address); -1 when it cannot connect.
int connect_to(uint16_t port, bool from_ipv6) {
  int fd = ::socket(from_ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  int result;
  // Linux lists such a socket among the IPv6 ones, in /proc/net/tcp6, although the connection
  // itself runs over IPv4. A lookup therefore has to cover both forms.
  if (from_ipv6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &address.sin6_addr);
    result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (result != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// For a socket, `fstat` gives the inode number that the kernel also shows in /proc/net, so it can
// be compared with the result of a lookup.
uint64_t inode_of(int fd) {
  // Zeroed first, so a failed `fstat`, as for the descriptor -1, yields 0, which callers take as
  // "not connected".
  struct stat st {};
  ::fstat(fd, &st);
  return st.st_ino;
}

// Both sources find the user and the socket of a client connected from an IPv4 socket
// or an IPv6 one, this user's or (forked under other_uid) another user's.
void expect_owner_found(bool other_user, bool from_ipv6) {
  Listener listener;
  uid_t expected_uid = other_user ? other_uid : ::geteuid();
  uint64_t expected_inode = 0;
  std::unique_ptr<testing::ForkedClient> child;
  int own_fd = -1;
  if (other_user) {
    // The port is captured by value and the inode comes back as a line of text, as the child is a
    // separate process and shares no variables with the test.
    child = std::make_unique<testing::ForkedClient>(
        other_uid, [port = listener.port(), from_ipv6](const auto& report, const auto& until_told) {
          int fd = connect_to(port, from_ipv6);
          report(std::to_string(fd < 0 ? 0 : inode_of(fd)));
          // Keeps the child, and with it the socket, alive during the lookups; if it exited now,
          // there would be no owner to find.
          until_told();
        });
    auto line = child->next_line();
    ASSERT_TRUE(line);
    expected_inode = std::stoull(*line);
  } else {
    own_fd = connect_to(listener.port(), from_ipv6);
    expected_inode = inode_of(own_fd);
  }
  // Either way of connecting ends here with 0 on failure: the child reports it, and `inode_of(-1)`
  // returns it.
  ASSERT_NE(expected_inode, 0u) << "the client could not connect";
  listener.accept();
  for (auto source : {http::OwnerSource::kernel, http::OwnerSource::proc_files}) {
    SCOPED_TRACE(source == http::OwnerSource::kernel ? "netlink" : "/proc/net");
    auto owner = listener.owner(source);
    // The answer has two layers: the outer one says whether the lookup worked, the inner one
    // whether it has an owner to give.
    ASSERT_TRUE(owner) << owner.error().message;
    ASSERT_TRUE(owner->has_value());
    EXPECT_EQ((*owner)->uid, expected_uid);
    EXPECT_EQ((*owner)->inode, expected_inode);
  }
  // Closed only after both lookups, which need the socket to have an owner.
  if (own_fd >= 0) ::close(own_fd);
}

TEST(OwnerLookup, KernelAndProcFilesFindTheClientsUserAndSocket) {
  for (bool from_ipv6 : {false, true}) {
    SCOPED_TRACE(from_ipv6 ? "IPv6 socket to the mapped address" : "IPv4 socket");
    expect_owner_found(false, from_ipv6);
  }
}

TEST(OwnerLookupAsRoot, KernelAndProcFilesFindAnotherUsersClient) {
  // Only root can switch the child to another user id, so without it the test is skipped and does
  // not fail.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  for (bool from_ipv6 : {false, true}) {
    SCOPED_TRACE(from_ipv6 ? "IPv6 socket to the mapped address" : "IPv4 socket");
    expect_owner_found(true, from_ipv6);
  }
}

TEST(OwnerLookup, AClosedClientHasNoOwner) {
  Listener listener;
  int fd = connect_to(listener.port(), false);
  ASSERT_GE(fd, 0);
  listener.accept();
  ::close(fd);  // the client's socket lingers without an owner, or is gone
  for (auto source : {http::OwnerSource::kernel, http::OwnerSource::proc_files}) {
    // The lookup must report an error here, not succeed with an empty owner.
    auto owner = listener.owner(source);
    EXPECT_FALSE(owner);
  }
}

TEST(PeerProcess, IsTheProcessHoldingTheClientSocketWhileItLives) {
  Listener listener;
  // No user id is given, so the child needs no root. It sets its process name before it reports,
  // so the name is in place by the time the parent looks for it.
  auto child = std::make_unique<testing::ForkedClient>(
      std::nullopt, [port = listener.port()](const auto& report, const auto& until_told) {
        ::prctl(PR_SET_NAME, "peer-probe");
        int fd = connect_to(port, false);
        report(fd < 0 ? "failed" : "connected");
        until_told();
      });
  // Waiting for this line makes sure that a connection is there for `accept()` to take.
  ASSERT_EQ(child->next_line(), "connected");
  const pid_t pid = child->pid();
  listener.accept();
  auto owner = listener.owner(http::OwnerSource::kernel);
  ASSERT_TRUE(owner && owner->has_value());

  // The step from owner to process: the lookup result leads to the program that holds the socket.
  // The same result is used again after the child's exit, when it must lead nowhere.
  auto found = http::process_of(**owner);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->pid, pid);
  EXPECT_EQ(found->name, "peer-probe");
  EXPECT_FALSE(found->executable.empty());

  // Once the program has exited nothing holds the socket any more.
  ASSERT_TRUE(child->finish());
  EXPECT_FALSE(http::process_of(**owner));
}

// The server with an owner: what it answers and what it logs.
class OwnerCheck : public ::testing::Test {
 protected:
  // Starts a server with the one route /hello. Without an owner connections are not checked; an
  // empty `lookup` leaves the choice of source to the server.
  std::unique_ptr<testing::TestServer> serve(std::optional<uid_t> owner, http::OwnerLookup lookup = {}) {
    http::Router router;
    router.add(http::fixed_route("/hello", http::Reply{200, "hi", "text/plain", {}}));
    http::ServerSettings settings;
    settings.log = logger;
    settings.owner = owner;
    settings.owner_lookup = std::move(lookup);
    return std::make_unique<testing::TestServer>(std::move(router), std::move(settings));
  }

  // Must stay above `logger`, whose initialiser hands this stream to the sink.
  std::ostringstream lines;
  std::shared_ptr<spdlog::logger> logger = [this] {
    auto log = std::make_shared<spdlog::logger>("owner-check", std::make_shared<spdlog::sinks::ostream_sink_mt>(lines));
    // Only the level and the message are written, without time or logger name, so the tests can
    // compare whole lines.
    log->set_pattern("%l %v");
    // At trace level nothing is filtered out, so an unexpected line of any level would show up in
    // the comparison.
    log->set_level(spdlog::level::trace);
    log->flush_on(spdlog::level::trace);
    return log;
  }();
};

TEST_F(OwnerCheck, RefusedConnectionsGet403AndAreClosedAndLoggedOnce) {
  struct Case {
    std::string name;
    std::optional<uid_t> owner;
    http::OwnerLookup lookup;
    int status;
    std::string log;
  };
  // Stands for a lookup in which every source fails. With an owner set, that must lead to a
  // refusal, not to a connection let through unchecked.
  auto failing = [](tcp::endpoint, tcp::endpoint) -> asio::awaitable<http::OwnerAnswer> {
    co_return fail("no source answered");
  };
  auto from_files = [](tcp::endpoint local, tcp::endpoint remote) {
    return http::owner_of(local, remote, http::OwnerSource::proc_files);
  };
  const uid_t me = ::geteuid();
  // Setting the owner to `me + 1` turns this user's own client into a foreign one, so no second
  // user or root is needed. The case without an owner uses the failing lookup and still expects
  // 200, so a lookup error has no effect there.
  const Case cases[] = {
      {"this user", me, {}, 200, ""},
      {"this user, found in /proc/net", me, from_files, 200, ""},
      {"no owner set", std::nullopt, failing, 200, ""},
      {"another user", me + 1, {}, 403, "warning refused a connection from user " + std::to_string(me) + "\n"},
      {"owner not found", me, failing, 403, "error refused a connection whose owner cannot be found: no source answered\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases write to the same stream, so it is emptied before each server starts.
    lines.str("");
    auto server = serve(c.owner, c.lookup);
    testing::HttpConnection connection(server->port());
    // Two requests at once: a refused connection answers the first and closes.
    ASSERT_TRUE(connection.send(testing::make_request("GET", "/hello", server->port()) +
                                testing::make_request("GET", "/hello", server->port())));
    auto first = connection.read_response();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(first->body, "");
      EXPECT_EQ(first->header("connection"), "close");
      EXPECT_TRUE(connection.wait_closed());
    } else {
      // An accepted connection answers the second request too, so the check does not cost it its
      // keep-alive.
      auto second = connection.read_response();
      ASSERT_TRUE(second);
      EXPECT_EQ(second->status, 200);
    }
    // The server is destroyed before the log is read, so it can no longer write to the stream
    // during the comparison.
    server.reset();
    // The comparison is exact: one line for a refused connection although it sent two requests,
    // and none for an accepted one.
    EXPECT_EQ(lines.str(), c.log);
  }
}

}  // namespace
}  // namespace tavolet
