// Many clients at once on the list and authorize endpoints, which share the device
// store behind its asynchronous mutex and the SAD manager. Also built with
// ThreadSanitizer (make test-tsan), where any data race fails the run.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/json/json.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/test_server.hpp"

namespace tavolet {
namespace {

using testing::HttpConnection;
using testing::make_request;

const std::vector<std::string> device_ids = {"phone-1", "phone-2", "phone-3"};
constexpr std::string_view expected_list = R"({"credentialIDs":["phone-1","phone-2","phone-3"]})";

struct Outcome {
  std::mutex mutex;
  std::vector<std::string> failures;
  std::vector<std::pair<std::string, std::string>> tokens;  // (device, token)
  void fail(std::string what) {
    std::lock_guard lock(mutex);
    failures.push_back(std::move(what));
  }
};

// One client: `rounds` list and authorize calls in turn on one keep-alive connection.
void client(uint16_t port, int index, int rounds, Outcome& outcome) {
  HttpConnection connection(port);
  if (!connection.connected()) return outcome.fail("client " + std::to_string(index) + ": no connection");
  for (int round = 0; round < rounds; ++round) {
    const std::string& device = device_ids[(index + round) % device_ids.size()];
    bool list = round % 2 == 0;
    std::string body = list ? "" : R"({"credentialID":")" + device + R"("})";
    std::string request = make_request("POST", list ? "/csc/v2/credentials/list" : "/csc/v2/credentials/authorize",
                                       port, body, {"Content-Type: application/json"});
    if (!connection.send(request)) return outcome.fail("send failed");
    auto reply = connection.read_response();
    if (!reply) return outcome.fail("no reply");
    if (reply->status != 200) return outcome.fail("status " + std::to_string(reply->status) + " " + reply->body);
    if (list) {
      if (reply->body != expected_list) outcome.fail("list: " + reply->body);
      continue;
    }
    auto value = json::parse_value(reply->body);
    const json::Value* sad = value ? value->find("SAD") : nullptr;
    if (!sad || sad->kind != json::Value::Kind::string) return outcome.fail("authorize: " + reply->body);
    std::lock_guard lock(outcome.mutex);
    outcome.tokens.emplace_back(device, sad->string);
  }
}

TEST(ParallelApiCalls, ManyClientsListAndAuthorizeConsistently) {
  CscState state = testing::make_state(device_ids);
  testing::TestServer server(state);
  constexpr int clients = 16;
  constexpr int rounds = 40;
  Outcome outcome;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < clients; ++i) threads.emplace_back(client, server.port(), i, rounds, std::ref(outcome));
  }
  ASSERT_TRUE(outcome.failures.empty()) << outcome.failures.front();
  ASSERT_EQ(outcome.tokens.size(), size_t{clients * rounds / 2});

  // Every token is fresh and valid for the device it was issued for, and only for it.
  std::set<std::string> distinct;
  for (const auto& [device, token] : outcome.tokens) {
    distinct.insert(token);
    EXPECT_TRUE(state.sad->validate(token, device).has_value()) << device;
    const std::string& other = device == device_ids[0] ? device_ids[1] : device_ids[0];
    auto wrong = state.sad->validate(token, other);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().message, "SAD device_id mismatch");
  }
  EXPECT_EQ(distinct.size(), outcome.tokens.size());
}

TEST(ParallelApiCalls, ClientsVanishingWhileOthersWaitForTheStoreLeaveItUsable) {
  CscState state = testing::make_state(device_ids);
  testing::TestServer server(state);
  Outcome outcome;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        for (int round = 0; round < 30; ++round) {
          HttpConnection connection(server.port());
          std::string request = make_request("POST", "/csc/v2/credentials/authorize", server.port(),
                                             R"({"credentialID":"phone-2"})", {"Content-Type: application/json"});
          if (!connection.send(request)) continue;
          if ((i + round) % 3 == 0) {
            connection.reset();  // gone before (or while) the handler holds the store
            continue;
          }
          auto reply = connection.read_response();
          if (!reply || reply->status != 200) outcome.fail("authorize failed");
        }
      });
    }
  }
  EXPECT_TRUE(outcome.failures.empty()) << outcome.failures.front();
  // The store's mutex is free again: a list call goes through.
  auto reply = testing::post(server.port(), "/csc/v2/credentials/list", "");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, expected_list);
}

}  // namespace
}  // namespace tavolet
