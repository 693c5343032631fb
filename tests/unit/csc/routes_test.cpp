// Routing over real sockets: paths, methods, Allow, HEAD, the Host check and the
// exact info reply.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/http_client.hpp"
#include "tests/support/test_server.hpp"

namespace tavolet {
namespace {

using testing::HttpConnection;
using testing::make_request;
using testing::round_trip;

// Compared byte for byte, so member order and the absence of blanks matter too. Its size also
// serves as the expected Content-Length.
constexpr std::string_view info_json =
    R"({"authType":["implicit"],"description":"eIDAS 2.0 Qualified Electronic Signature via Tavolet",)"
    R"("lang":"en-US","logo":"","methods":["credentials/list","credentials/authorize","signatures/signHash"],)"
    R"("name":"Tavolet QES","region":"EU","specs":"CSC_1.0.4.0"})";

// GoogleTest builds a new fixture for each test, so each one talks to its own server and no
// connection or state carries over.
class RoutesTest : public ::testing::Test {
 protected:
  testing::TestServer server{testing::make_state()};
  uint16_t port() const { return server.port(); }
};

TEST_F(RoutesTest, InfoAnswersTheFixedJson) {
  auto reply = round_trip(port(), make_request("GET", "/csc/v2/info", port()));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->header("content-type"), "application/json");
  EXPECT_EQ(reply->header("content-length"), std::to_string(info_json.size()));
  // Only the presence of the header is checked, as its value changes with the clock.
  EXPECT_TRUE(reply->header("date"));
  EXPECT_EQ(reply->body, info_json);
}

TEST_F(RoutesTest, HeadOnInfoSendsTheHeadersWithoutTheBody) {
  HttpConnection connection(port());
  // Both requests go out together on one connection, so the second reply must start right where
  // the first ends.
  ASSERT_TRUE(connection.send(make_request("HEAD", "/csc/v2/info", port()) +
                              make_request("GET", "/csc/v2/info", port())));
  // The reader has to be told that this answers a HEAD, because Content-Length announces the size
  // of the GET body and no such bytes follow.
  auto head = connection.read_response(/*reply_to_head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-type"), "application/json");
  EXPECT_EQ(head->header("content-length"), std::to_string(info_json.size()));
  // Had a body followed the head, it would corrupt the next reply.
  auto get = connection.read_response();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, info_json);
}

// One request line and the router's answer to it. The strings are owned because some targets are
// built at run time from the port.
struct RouteCase {
  std::string method;
  std::string target;
  int status;
  std::string allow;  // expected Allow header, empty when none
};

TEST_F(RoutesTest, UnknownPathsAndWrongMethodsGetEmptyRouterReplies) {
  const std::string absolute = "http://127.0.0.1:" + std::to_string(port());
  // A query string does not affect the match, and an absolute target is routed by its path.
  // Methods are case-sensitive, so `get` is a wrong method, and HEAD is accepted only where GET
  // is. Paths must match exactly: a trailing slash, another letter case or the escape `%69` for
  // `i` each give 404.
  const RouteCase cases[] = {
      {"GET", "/csc/v2/info?lang=en", 200, ""},
      {"GET", absolute + "/csc/v2/info", 200, ""},
      {"POST", "/csc/v2/info", 405, "GET,HEAD"},
      {"OPTIONS", "/csc/v2/info", 405, "GET,HEAD"},
      {"PUT", "/csc/v2/info", 405, "GET,HEAD"},
      {"DELETE", "/csc/v2/info", 405, "GET,HEAD"},
      {"get", "/csc/v2/info", 405, "GET,HEAD"},
      {"GET", "/csc/v2/credentials/list", 405, "POST"},
      {"HEAD", "/csc/v2/credentials/list", 405, "POST"},
      {"OPTIONS", "/csc/v2/credentials/authorize", 405, "POST"},
      {"GET", "/csc/v2/signatures/signHash", 405, "POST"},
      {"PATCH", "/csc/v2/signatures/signHash", 405, "POST"},
      {"GET", "/csc/v2/info/", 404, ""},
      {"GET", "/CSC/V2/INFO", 404, ""},
      {"GET", "/csc/v1/info", 404, ""},
      {"GET", "/csc/v2/%69nfo", 404, ""},
      {"GET", "/csc/v2", 404, ""},
      {"GET", "/", 404, ""},
      {"OPTIONS", "*", 404, ""},
      {"POST", "/csc/v2/credentials/list/", 404, ""},
      {"POST", "/csc/v2/credentials", 404, ""},
      {"POST", "/csc/v2/signatures/signhash", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // The last argument says whether the reply answers a HEAD and therefore has no body to wait
    // for.
    auto reply = round_trip(port(), make_request(c.method, c.target, port()), c.method == "HEAD");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    // A missing header is read as empty, so the cases with an empty allow also check that none is
    // sent.
    EXPECT_EQ(reply->header("allow").value_or(""), c.allow);
    if (c.status != 200) {
      EXPECT_EQ(reply->body, "");
      // An explicit zero length tells the client where the reply ends.
      EXPECT_EQ(reply->header("content-length"), "0");
      EXPECT_FALSE(reply->header("content-type"));
    }
  }
}

TEST_F(RoutesTest, OnlyLoopbackHostNamesAreServed) {
  const std::string p = std::to_string(port());
  struct HostCase {
    std::string host;
    int status;
  };
  const HostCase cases[] = {
      {"127.0.0.1", 200},         {"127.0.0.1:" + p, 200},
      {"localhost", 200},         {"localhost:" + p, 200},
      {"LocalHost", 200},         {"LOCALHOST:" + p, 200},
      {"example.com", 403},       {"example.com:" + p, 403},
      {"127.0.0.1.nip.io", 403},  {"localhost.example", 403},
      {"localhost.", 403},        {"127.0.0.2", 403},
      {"0.0.0.0:" + p, 403},      {"[::1]:" + p, 403},
      {"localhost:1", 403},       {"localhost:", 403},
      {"localhost:0" + p, 403},   {"127.0.0.1:" + p + ":" + p, 403},
      {"attacker@localhost", 403}, {" ", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("Host: " + c.host);
    // The last argument sets the Host header, while the connection still goes to the test server.
    // The path is a valid one, so only the host can cause a refusal.
    auto reply = round_trip(port(), make_request("GET", "/csc/v2/info", port(), {}, {}, c.host));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(reply->body, "");
      EXPECT_FALSE(reply->header("content-type"));
    }
  }
}

TEST_F(RoutesTest, HostIsCheckedBeforeRoutingAndAbsoluteTargetsNameTheirOwnHost) {
  const std::string p = std::to_string(port());
  struct Case {
    std::string request;
    int status;
  };
  // Written out by hand because the cases need a missing or repeated Host or another HTTP version.
  // A repeated Host gives 400 even when both values are the same and allowed.
  const Case cases[] = {
      // refused before routing: no 404 or 405 leaks what exists
      {"GET /nothing HTTP/1.1\r\nHost: evil.test\r\n\r\n", 403},
      {"POST /csc/v2/info HTTP/1.1\r\nHost: evil.test\r\nContent-Length: 0\r\n\r\n", 403},
      // the authority of an absolute-form target stands in for Host
      {"GET http://evil.test/csc/v2/info HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n\r\n", 403},
      {"GET http://localhost:" + p + "/csc/v2/info HTTP/1.1\r\nHost: evil.test\r\n\r\n", 200},
      // HTTP/1.0 may leave Host out; HTTP/1.1 may not, and nobody may send two
      {"GET /csc/v2/info HTTP/1.0\r\n\r\n", 200},
      {"GET /csc/v2/info HTTP/1.1\r\n\r\n", 400},
      {"GET /csc/v2/info HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"GET /csc/v2/info HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.test\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto reply = round_trip(port(), c.request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
  }
}

TEST(RoutesHostPort, TheConfiguredPortIsTheOneHostMayName) {
  ApiSettings settings;
  // Sets the port that Host may name apart from the port the server listens on, which
  // server.port() still returns.
  settings.server.host_port = 9001;
  testing::TestServer server(testing::make_state(), settings);
  auto with = [&](std::string host) {
    auto reply = round_trip(server.port(), make_request("GET", "/csc/v2/info", server.port(), {}, {}, host));
    // No reply becomes 0, which is not an HTTP status, so the comparisons below fail instead of
    // reading an empty optional.
    return reply ? reply->status : 0;
  };
  EXPECT_EQ(with("127.0.0.1:9001"), 200);
  EXPECT_EQ(with("localhost:9001"), 200);
  // Once host_port is set, the port really listened on is refused in Host, even though the request
  // arrives through it.
  EXPECT_EQ(with("localhost:" + std::to_string(server.port())), 403);
}

}  // namespace
}  // namespace tavolet
