// HTTP/1.x framing over real sockets: keep-alive, pipelining, HTTP/1.0,
// 100-continue, chunked bodies, unread bodies, malformed heads and HTTP/2.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/csc/router.hpp"
#include "core/http/connection.hpp"
#include "core/util/log.hpp"
#include "tests/support/memory_stream.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/test_server.hpp"

namespace tavolet {
namespace {

using testing::HttpConnection;
using testing::make_request;

// GoogleTest builds a new fixture for each test, so every test has its own server and port, and
// the helpers must ask for the port instead of assuming one.
class FramingTest : public ::testing::Test {
 protected:
  testing::TestServer server{testing::make_state({"phone-1"})};
  uint16_t port() const { return server.port(); }
  // Requests written out by hand need this line: a foreign Host is answered 403, as one of the
  // cases on unread bodies shows.
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n"; }
  std::string info() const { return make_request("GET", "/csc/v2/info", port()); }
  std::string list() const { return make_request("POST", "/csc/v2/credentials/list", port()); }
  // The JSON content type matters, because authorize answers 415 to a body sent without it.
  std::string authorize(std::string_view body) const {
    return make_request("POST", "/csc/v2/credentials/authorize", port(), body, {"Content-Type: application/json"});
  }
};

// The whole body of the credentials list for a state made with the single credential "phone-1".
constexpr std::string_view list_json = R"({"credentialIDs":["phone-1"]})";

TEST_F(FramingTest, KeepsTheConnectionAliveBetweenRequests) {
  HttpConnection connection(port());
  // All of these share one connection. The errors are an unknown path, a wrong method, an unknown
  // credential and JSON that breaks off; none of them may end the connection, which the final info
  // request confirms.
  const std::pair<std::string, int> sequence[] = {
      {info(), 200}, {list(), 200}, {make_request("GET", "/missing", port()), 404},
      {make_request("GET", "/csc/v2/credentials/list", port()), 405}, {authorize(R"({"credentialID":"x"})"), 404},
      {authorize("{"), 400}, {info(), 200},
  };
  for (const auto& [request, status] : sequence) {
    ASSERT_TRUE(connection.send(request));
    auto reply = connection.read_response();
    ASSERT_TRUE(reply) << request;
    EXPECT_EQ(reply->status, status) << request;
    // HTTP/1.1 connections persist by default, so a Connection header would only appear if the
    // server meant to close.
    EXPECT_FALSE(reply->header("connection")) << request;
  }
}

TEST_F(FramingTest, AnswersPipelinedRequestsInOrder) {
  HttpConnection connection(port());
  ASSERT_TRUE(connection.send(info() + list() + make_request("GET", "/missing", port()) +
                              authorize(R"({"credentialID":"phone-1"})") + info()));
  // The 404 in third place makes the order visible: a reply that overtook it would shift the
  // statuses.
  const int expected[] = {200, 200, 404, 200, 200};
  for (int status : expected) {
    auto reply = connection.read_response();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, status);
  }
}

TEST_F(FramingTest, Http10ClosesUnlessAskedToKeepAlive) {
  {
    // No Host line is sent: HTTP/1.0 does not require one, and the server must still answer 200.
    HttpConnection connection(port());
    ASSERT_TRUE(connection.send("GET /csc/v2/info HTTP/1.0\r\n\r\n"));
    auto reply = connection.read_response();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->header("connection"), "close");
    EXPECT_TRUE(connection.wait_closed());
  }
  {
    HttpConnection connection(port());
    // The second round runs on the same connection, so it passes only if the server really kept it
    // open after announcing keep-alive.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(connection.send("GET /csc/v2/info HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
      auto reply = connection.read_response();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, 200);
      EXPECT_EQ(reply->header("connection"), "keep-alive");
    }
  }
}

TEST_F(FramingTest, ConnectionCloseIsHonouredAfterTheReply) {
  HttpConnection connection(port());
  // The second request is already on its way when the server handles the first, so closing has to
  // win over input that is waiting.
  ASSERT_TRUE(connection.send(make_request("GET", "/csc/v2/info", port(), {}, {"Connection: close"}) + info()));
  auto reply = connection.read_response();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->header("connection"), "close");
  EXPECT_TRUE(connection.wait_closed());  // the pipelined request is not answered
}

TEST_F(FramingTest, ExpectContinueGetsAnInterimReplyBeforeTheBodyIsSent) {
  HttpConnection connection(port());
  std::string body = R"({"credentialID":"phone-1"})";
  // Only the head is sent here. The body is held back until the interim reply arrives, so a server
  // that waited for the body first would make the test fail or hang.
  ASSERT_TRUE(connection.send("POST /csc/v2/credentials/authorize HTTP/1.1\r\n" + host() +
                              "Content-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n"));
  auto interim = connection.read_response();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  // The interim 100 does not count as the answer: after the body, a final reply to the same
  // request must follow.
  ASSERT_TRUE(connection.send(body));
  auto reply = connection.read_response();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // The connection stays usable.
  ASSERT_TRUE(connection.send(info()));
  auto next = connection.read_response();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

TEST_F(FramingTest, ExpectContinueRefusedOutrightClosesWithoutWaitingForTheBody) {
  HttpConnection connection(port());
  // The content type alone decides the refusal, so the server can answer from the head. The 10
  // announced bytes are never sent.
  ASSERT_TRUE(connection.send("POST /csc/v2/credentials/authorize HTTP/1.1\r\n" + host() +
                              "Content-Type: text/plain\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n"));
  auto reply = connection.read_response();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 415);  // final reply at once, no 100
  // After a final reply the client may send the announced body or skip it. The server could not
  // tell those bytes from a next request, so the connection cannot be reused.
  EXPECT_EQ(reply->header("connection"), "close");
  EXPECT_TRUE(connection.wait_closed());
}

TEST_F(FramingTest, ReadsChunkedBodies) {
  HttpConnection connection(port());
  // Chunk sizes are hexadecimal: 5, 10 and 5 stand for 5 + 16 + 5 = 26 bytes, which join to
  // {"credentialID":"phone-1"}. The extension ";ext=1" and the trailer field must not get into the
  // body, and the info request behind them is answered only if the trailer was consumed exactly.
  ASSERT_TRUE(connection.send("POST /csc/v2/credentials/authorize HTTP/1.1\r\n" + host() +
                              "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "5\r\n{\"cre\r\n"
                              "10;ext=1\r\ndentialID\":\"phon\r\n"
                              "5\r\ne-1\"}\r\n"
                              "0\r\nTrailer-Field: x\r\n\r\n" +
                              info()));
  auto reply = connection.read_response();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200) << reply->body;
  auto next = connection.read_response();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

// Without sockets, so that every way of splitting the bytes into reads is certain.
TEST(ChunkedBodyReads, AnyReadSizeGivesTheSameReplies) {
  // Two requests back to back. The first has an extension and a trailer, the second an empty
  // chunked body, so both forms of ending meet every read size.
  const std::string request =
      "POST /csc/v2/credentials/authorize HTTP/1.1\r\nHost: 127.0.0.1:9001\r\n"
      "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\n{\"cre\r\n"
      "10;ext=1\r\ndentialID\":\"phon\r\n"
      "5\r\ne-1\"}\r\n"
      "0\r\nTrailer-Field: x\r\n\r\n"
      "POST /csc/v2/credentials/list HTTP/1.1\r\nHost: 127.0.0.1:9001\r\nTransfer-Encoding: chunked\r\n\r\n"
      "0\r\n\r\n";
  // There is no socket to take a port from, so "9001" is given here and must match the Host lines
  // above. The context is const and shared by all rounds.
  auto context = std::make_shared<const http::ServerContext>(
      http::ServerContext{build_router(testing::make_state({"phone-1"})), "9001", log::get("csc")});
  // With 1, every line ending and chunk size is split between reads; 4096 is more than the whole
  // input, which can then arrive at once. The sizes between shift the boundaries.
  for (std::size_t max_read : {1, 2, 3, 4, 5, 6, 7, 13, 4096}) {
    SCOPED_TRACE("reads of at most " + std::to_string(max_read) + " bytes");
    boost::asio::io_context io;
    testing::MemoryStream stream(io.get_executor(), request, max_read);
    boost::asio::co_spawn(io, http::serve_connection(stream, context), boost::asio::detached);
    // Runs whatever is ready until nothing is left, so the server has gone as far as the input
    // allows before `finish()` is called.
    while (io.poll() > 0) {
    }
    stream.finish();
    // `run()` returns only when the io_context has no work left, so the connection's coroutine
    // must come to its end after `finish()`.
    io.run();
    const std::string& out = stream.output();
    ASSERT_TRUE(out.starts_with("HTTP/1.1 200 ")) << out;
    EXPECT_NE(out.find(R"({"SAD":")"), std::string::npos) << out;
    // The search starts at 1 to skip the status line at position 0 and find that of the second
    // reply.
    auto second = out.find("HTTP/1.1 ", 1);
    ASSERT_NE(second, std::string::npos) << out;
    // The 13 characters compared are "HTTP/1.1 200 " with its trailing space.
    EXPECT_TRUE(out.compare(second, 13, "HTTP/1.1 200 ") == 0) << out;
    // Searching from `second` makes sure that the list belongs to the second reply.
    EXPECT_NE(out.find(list_json, second), std::string::npos) << out;
  }
}

TEST_F(FramingTest, BodiesThatNoHandlerReadsDoNotDesynchroniseTheConnection) {
  // The body contains text that looks like a request line, so a server that left it unread in the
  // stream would take it for part of the next request.
  const std::string body = R"({"credentialID":"GET /csc/v2/info HTTP/1.1"})";
  const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n4\r\nGET \r\n0\r\n\r\n";
  // Like `chunked`, this ends the head with an empty line, so it has to come last when a request
  // is put together. Neither names a content type, which is why the authorize cases expect 415.
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  // The cases cover routes that answer without needing a body as well as refusals made before a
  // handler would read one: 403, 404, 405 and 415.
  const Case cases[] = {
      {"list with a body", "POST /csc/v2/credentials/list HTTP/1.1\r\n" + host() + length, 200},
      {"list with a chunked body", "POST /csc/v2/credentials/list HTTP/1.1\r\n" + host() + chunked, 200},
      {"info with a body", "GET /csc/v2/info HTTP/1.1\r\n" + host() + length, 200},
      {"HEAD with a body", "HEAD /csc/v2/info HTTP/1.1\r\n" + host() + length, 200},
      {"404 with a body", "POST /missing HTTP/1.1\r\n" + host() + length, 404},
      {"405 with a body", "PUT /csc/v2/info HTTP/1.1\r\n" + host() + length, 405},
      {"403 with a body", "POST /csc/v2/credentials/list HTTP/1.1\r\nHost: evil.test\r\n" + length, 403},
      {"415 with a body", "POST /csc/v2/credentials/authorize HTTP/1.1\r\n" + host() + length, 415},
      {"415 with a chunked body", "POST /csc/v2/credentials/authorize HTTP/1.1\r\n" + host() + chunked, 415},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection connection(port());
    ASSERT_TRUE(connection.send(c.request + info()));
    // A reply to HEAD has no body, whatever its headers say. The client must be told, or it would
    // wait for bytes that never come.
    auto reply = connection.read_response(c.request.starts_with("HEAD"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    // These bodies are small enough to be read away, so the server has no reason to announce a
    // close.
    EXPECT_FALSE(reply->header("connection"));
    auto next = connection.read_response();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
    // The body shows that this reply answers the info request and not something left over from the
    // first body.
    EXPECT_TRUE(next->body.starts_with(R"({"authType")"));
  }
}

TEST_F(FramingTest, ALargeUnreadBodyClosesTheConnectionAfterTheReply) {
  HttpConnection connection(port());
  // 200 KiB is 204800 bytes. Here the server gives up the connection, whereas the short bodies of
  // the previous test are skipped and the connection goes on.
  std::string body(200 * 1024, 'x');
  // Only the head is sent, so the reply has to come before a single byte of the body.
  ASSERT_TRUE(connection.send("POST /csc/v2/credentials/list HTTP/1.1\r\n" + host() +
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
  auto reply = connection.read_response();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, list_json);
  EXPECT_EQ(reply->header("connection"), "close");
  // The client may still send what it announced; the server reads it away and closes.
  ASSERT_TRUE(connection.send(body + info()));
  // The info request behind the body gets no reply, because the close was already announced.
  EXPECT_TRUE(connection.wait_closed());
}

TEST_F(FramingTest, Http2PrefaceIsClosedWithoutAReply) {
  HttpConnection connection(port());
  // The length is given because the text contains null bytes; without it the string would end
  // after the 24 bytes of the preface. The other 9 bytes are the header of an empty SETTINGS
  // frame, which makes 33.
  ASSERT_TRUE(connection.send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\4\0\0\0\0\0", 33)));
  EXPECT_TRUE(connection.wait_closed());
}

TEST_F(FramingTest, MalformedHeadsAreAnsweredThenClosed) {
  const std::string h = host();
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  // Where the length of the body is contradictory or cannot be known, the answer is 400; a known
  // framing with a coding the server does not implement, "gzip, chunked", gives 501. An overlong
  // target gives 414 even when it also pushes the head over 16 KiB. With 8000 and 9000 bytes
  // neither part is too long alone, but together they pass 16384, hence 431.
  const Case cases[] = {
      {"garbage", "\x01\x02 nonsense\r\n\r\n", 400},
      {"no version", "GET /csc/v2/info\r\n\r\n", 400},
      {"HTTP/2.0 request line", "GET /csc/v2/info HTTP/2.0\r\n" + h + "\r\n", 400},
      {"HTTP/1.2", "GET /csc/v2/info HTTP/1.2\r\n" + h + "\r\n", 400},
      {"field without colon", "GET /csc/v2/info HTTP/1.1\r\n" + h + "Broken\r\n\r\n", 400},
      {"space before colon", "GET /csc/v2/info HTTP/1.1\r\n" + h + "Name : value\r\n\r\n", 400},
      {"bad Content-Length", "POST /csc/v2/credentials/list HTTP/1.1\r\n" + h + "Content-Length: 1x\r\n\r\n", 400},
      {"two Content-Lengths", "POST /csc/v2/credentials/list HTTP/1.1\r\n" + h +
                                  "Content-Length: 1\r\nContent-Length: 2\r\n\r\n",
       400},
      {"Content-Length and chunked",
       "POST /csc/v2/credentials/list HTTP/1.1\r\n" + h + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"chunked not last", "POST /csc/v2/credentials/list HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked, gzip\r\n\r\n",
       400},
      {"unknown coding", "POST /csc/v2/credentials/list HTTP/1.1\r\n" + h + "Transfer-Encoding: gzip\r\n\r\n", 400},
      {"other coding before chunked",
       "POST /csc/v2/credentials/list HTTP/1.1\r\n" + h + "Transfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"chunked in HTTP/1.0", "POST /csc/v2/credentials/list HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"target over 8 KiB", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n" + h + "\r\n", 414},
      {"target over 16 KiB", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n" + h + "\r\n", 414},
      {"head over 16 KiB", "GET /csc/v2/info HTTP/1.1\r\n" + h + "X-Big: " + std::string(17000, 'b') + "\r\n\r\n", 431},
      {"many fields over 16 KiB", [&] {
         std::string r = "GET /csc/v2/info HTTP/1.1\r\n" + h;
         // Each line is 18 to 20 bytes long, so 1000 of them make 19890 bytes: no single field is
         // large, only their sum.
         for (int i = 0; i < 1000; ++i) r += "X-Field-" + std::to_string(i) + ": value\r\n";
         return r + "\r\n";
       }(),
       431},
      {"long target and fields together",
       "GET /" + std::string(8000, 'a') + " HTTP/1.1\r\n" + h + "X-Big: " + std::string(9000, 'b') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new connection, since the server closes the one that carried a malformed
    // head.
    HttpConnection connection(port());
    ASSERT_TRUE(connection.send(c.request));
    auto reply = connection.read_response();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, "");
    // After a head that cannot be parsed, the start of the next request is unknown, so the server
    // must not read on.
    EXPECT_EQ(reply->header("connection"), "close");
    EXPECT_TRUE(connection.wait_closed());
  }
  // The server itself carries on.
  auto reply = testing::round_trip(port(), info());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

TEST_F(FramingTest, AcceptsHeadsUpToTheLimitsAndEmptyLinesBeforeARequest) {
  HttpConnection connection(port());
  // Both parts stay just inside the limits: the target has 8013 bytes, below 8192, and the whole
  // head a little over 15000, below 16384. The two empty lines in front must be skipped.
  std::string request = "\r\n\r\nGET /csc/v2/info?" + std::string(8000, 'q') + " HTTP/1.1\r\n" + host() +
                        "X-Padding: " + std::string(7000, 'p') + "\r\n\r\n";
  ASSERT_TRUE(connection.send(request));
  auto reply = connection.read_response();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

}  // namespace
}  // namespace tavolet
