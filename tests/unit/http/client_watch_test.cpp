// Handlers that wait, and clients that go away: a client that closes its
// connection cancels the handler it waits for; pipelined input that arrives
// meanwhile is kept; abandoned connections never stop the server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/csc/router.hpp"
#include "core/http/route.hpp"
#include "core/util/async_mutex.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/test_server.hpp"

namespace tavolet {
namespace {

namespace asio = boost::asio;
using testing::HttpConnection;
using testing::make_request;

// Polls `condition` until it holds or a generous deadline passes.
bool eventually(const std::function<bool()>& condition) {
  // The steady clock is not moved by changes to the system time, so the 30 seconds are real
  // waiting time.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The condition is tested before the deadline, so one that already holds returns true without
  // sleeping.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// What the test handlers report.
struct Probe {
  // The counters are atomic because handlers change them on the server's side while the test
  // thread polls them.
  std::atomic<int> started{0};
  std::atomic<int> resumed{0};
  std::atomic<int> released{0};
  AsyncMutex<int> gate{0};  // the test holds it to keep /test/gate handlers waiting
};

// Counts in its destructor, so a handler is recorded as gone whether it returns, throws or has its
// coroutine frame destroyed by cancellation.
struct Released {
  Probe* probe;
  ~Released() { ++probe->released; }
};

asio::awaitable<http::Reply> wait_for_gate(std::shared_ptr<Probe> probe) {
  // Declared before the lock guard, so it is destroyed after it: once `released` goes up, this
  // handler no longer holds the gate. The raw pointer stays valid because the `probe` parameter
  // outlives the locals of the coroutine.
  Released released{probe.get()};
  // Raised before the wait, so it tells that the handler was entered, not that it already queues
  // for the lock.
  ++probe->started;
  auto guard = co_await probe->gate.lock();
  ++probe->resumed;
  co_return http::Reply{200, "gate", "text/plain", {}};
}

asio::awaitable<http::Reply> sleep_long(std::shared_ptr<Probe> probe) {
  Released released{probe.get()};
  ++probe->started;
  // An hour is far beyond the 30 seconds of `eventually`, so a release seen by a test cannot come
  // from the timer running out.
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(asio::use_awaitable);
  ++probe->resumed;
  co_return http::Reply{200, "slept", "text/plain", {}};
}

asio::awaitable<http::Reply> fail_badly() {
  throw std::runtime_error("handler bug");
  // Never reached, but a `co_return` makes this function a coroutine: the exception is then raised
  // while the reply is awaited, not while the handler is being called.
  co_return http::Reply{};
}

class PeerWatchTest : public ::testing::Test {
 protected:
  // `make_router` copies `probe`, which is initialised first because it is declared above
  // `server`. Swapping the two members would hand the handlers a null pointer.
  PeerWatchTest() : server(make_router()) {}

  http::Router make_router() {
    http::Router router = build_router(testing::make_state({"phone-1"}));
    // Wraps a task without parameters as a POST route. The request is dropped, and each call to
    // the route starts a new coroutine from the stored task.
    auto post = [&](std::string path, std::function<asio::awaitable<http::Reply>()> task) {
      router.add(http::handler_route(std::move(path), {http::Method::post},
                                     [task](http::Request) -> http::Answer { return task(); }));
    };
    // The lambda holds its own shared pointer and passes a copy to the coroutine, so the Probe
    // lives as long as a handler may still touch it.
    post("/test/gate", [p = probe] { return wait_for_gate(p); });
    post("/test/sleep", [p = probe] { return sleep_long(p); });
    post("/test/throw", [] { return fail_badly(); });
    return router;
  }

  std::string request(std::string_view method, std::string_view target) const {
    return make_request(method, target, server.port());
  }

  // A failed ASSERT here leaves only this helper; the calling test goes on.
  void expect_info_served() {
    auto reply = testing::round_trip(server.port(), request("GET", "/csc/v2/info"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
  }

  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
  testing::TestServer server;
};

TEST_F(PeerWatchTest, ClosingTheConnectionCancelsTheWaitingHandler) {
  // While the test holds this guard, each /test/gate handler stops at its `lock()`. Resetting the
  // guard is what lets one proceed.
  auto gate = probe->gate.try_lock();
  ASSERT_TRUE(gate);
  struct Case {
    std::string name;
    std::string target;
    std::function<void(HttpConnection&)> leave;
  };
  const Case cases[] = {
      {"close while waiting for a lock", "/test/gate", [](HttpConnection& c) { c.close(); }},
      {"reset while waiting for a lock", "/test/gate", [](HttpConnection& c) { c.reset(); }},
      {"half-close while waiting for a lock", "/test/gate", [](HttpConnection& c) { c.shutdown_write(); }},
      {"close while waiting for a timer", "/test/sleep", [](HttpConnection& c) { c.close(); }},
      {"reset while waiting for a timer", "/test/sleep", [](HttpConnection& c) { c.reset(); }},
  };
  // `started` and `released` add up over the cases and are not reset, so both must equal the
  // number of cases so far: in the third case the test waits for 3.
  int count = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++count;
    HttpConnection connection(server.port());
    ASSERT_TRUE(connection.send(request("POST", c.target)));
    // The client leaves only after the handler has started; otherwise the connection could end
    // before there was a handler to cancel.
    ASSERT_TRUE(eventually([&] { return probe->started == count; }));
    c.leave(connection);
    ASSERT_TRUE(eventually([&] { return probe->released == count; }));
    // The test still holds the gate and the timer has an hour to go, so any other value would mean
    // that a handler ran on past its cancelled wait.
    EXPECT_EQ(probe->resumed, 0);
    // Only after a half-close can the client still read, and so see how the server ends the
    // connection.
    if (c.name.starts_with("half-close")) {
      EXPECT_TRUE(connection.wait_closed());  // and nothing was answered
    }
  }
  // The cancelled waiters left the lock's queue: released, the lock is free at once.
  gate.reset();
  EXPECT_TRUE(probe->gate.try_lock());
  EXPECT_EQ(probe->resumed, 0);
  expect_info_served();
}

TEST_F(PeerWatchTest, PipelinedRequestsThatArriveWhileAHandlerWaitsAreKept) {
  auto gate = probe->gate.try_lock();
  HttpConnection connection(server.port());
  // The second request travels with the first, so it may be read before the handler even starts.
  // The next send covers input that arrives during the wait.
  ASSERT_TRUE(connection.send(request("POST", "/test/gate") + request("GET", "/csc/v2/info")));
  ASSERT_TRUE(eventually([&] { return probe->started == 1; }));
  ASSERT_TRUE(connection.send(request("POST", "/csc/v2/credentials/list") + request("GET", "/missing")));
  gate.reset();
  // Replies must come in the order of the requests across both sends. The 404 entry has an empty
  // prefix, which matches any body, so only its status is checked.
  const std::pair<int, std::string_view> expected[] = {
      {200, "gate"}, {200, R"({"authType")"}, {200, R"({"credentialIDs":["phone-1"]})"}, {404, ""}};
  for (const auto& [status, body_start] : expected) {
    auto reply = connection.read_response();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, status);
    EXPECT_TRUE(reply->body.starts_with(body_start)) << reply->body;
  }
}

TEST_F(PeerWatchTest, MorePipelinedInputThanTheServerHoldsIsStillAnswered) {
  auto gate = probe->gate.try_lock();
  HttpConnection connection(server.port());
  // Sent alone and seen to start, so that the flood below arrives while the handler is waiting.
  ASSERT_TRUE(connection.send(request("POST", "/test/gate")));
  ASSERT_TRUE(eventually([&] { return probe->started == 1; }));
  std::string many;
  constexpr int count = 2000;  // about 100 KiB, beyond what is read while the handler waits
  for (int i = 0; i < count; ++i) many += request("GET", "/csc/v2/info");
  ASSERT_TRUE(connection.send(many));
  // The gate opens only after the whole batch was sent, so the input piles up behind the waiting
  // handler.
  gate.reset();
  auto first = connection.read_response();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "gate");
  for (int i = 0; i < count; ++i) {
    auto reply = connection.read_response();
    // ASSERT stops at the first missing reply and prints its index, instead of failing up to 2000
    // times.
    ASSERT_TRUE(reply) << i;
    ASSERT_EQ(reply->status, 200) << i;
  }
}

TEST_F(PeerWatchTest, AWaitingHandlerHoldsUpNoOtherConnection) {
  auto gate = probe->gate.try_lock();
  HttpConnection waiting(server.port());
  ASSERT_TRUE(waiting.send(request("POST", "/test/gate")));
  ASSERT_TRUE(eventually([&] { return probe->started == 1; }));
  // Both requests on other connections must finish while the gate is still held; a wait that
  // blocked the server would make them fail or hang.
  expect_info_served();
  auto list = testing::round_trip(server.port(), request("POST", "/csc/v2/credentials/list"));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
  gate.reset();
  auto reply = waiting.read_response();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "gate");
}

TEST_F(PeerWatchTest, AbandonedRequestsLeaveTheServerServing) {
  const std::string h = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  struct Case {
    std::string name;
    std::string sent;
    // True drops the connection with `reset()`; false lets it end when the HttpConnection goes out
    // of scope.
    bool reset;
  };
  // Each request but the last stops midway. The partial body announces 50 bytes and sends 5; the
  // chunk size 10 is hexadecimal, so 16 bytes are due and 5 come. The last case sends two full
  // requests and leaves without reading the replies.
  const Case cases[] = {
      {"partial request line", "GET /csc/v2/in", false},
      {"partial head", "GET /csc/v2/info HTTP/1.1\r\n" + h + "X-A: b", true},
      {"partial body",
       "POST /csc/v2/credentials/authorize HTTP/1.1\r\n" + h + "Content-Type: application/json\r\nContent-Length: 50\r\n\r\n{\"cre",
       true},
      {"partial chunked body",
       "POST /csc/v2/credentials/authorize HTTP/1.1\r\n" + h +
           "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n{\"cre",
       false},
      {"unread reply", request("GET", "/csc/v2/info") + request("GET", "/csc/v2/info"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      HttpConnection connection(server.port());
      ASSERT_TRUE(connection.send(c.sent));
      if (c.reset) connection.reset();
    }
    expect_info_served();
  }
}

TEST_F(PeerWatchTest, AHandlerThatThrowsIsAnswered500) {
  HttpConnection connection(server.port());
  // Both requests go out together, so the second reply shows that the exception cost neither the
  // connection nor the input behind the failed request.
  ASSERT_TRUE(connection.send(request("POST", "/test/throw") + request("GET", "/csc/v2/info")));
  auto failed = connection.read_response();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  // The text of the exception, "handler bug", must not reach the client.
  EXPECT_EQ(failed->body, "");
  auto next = connection.read_response();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

}  // namespace
}  // namespace tavolet
