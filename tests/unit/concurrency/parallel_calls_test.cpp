// Many clients at once on the list and authorize endpoints, which share the device
// store behind its asynchronous mutex and the SAD manager, also while the file watch
// reloads the store. Also built with ThreadSanitizer (make test-tsan), where any data
// race fails the run.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/json/json.hpp"
#include "core/store/device_file_watch.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_server.hpp"

namespace tavolet {
namespace {

using testing::HttpConnection;
using testing::make_request;

// The order matters: expected_list spells out the same names in the same order, so both must be
// changed together.
const std::vector<std::string> device_ids = {"phone-1", "phone-2", "phone-3"};
constexpr std::string_view expected_list = R"({"credentialIDs":["phone-1","phone-2","phone-3"]})";

// Results gathered from all client threads. The mutex guards both vectors while threads run; the
// tests read them without it only after the threads have been joined.
struct Outcome {
  std::mutex mutex;
  std::vector<std::string> failures;
  std::vector<std::pair<std::string, std::string>> tokens;  // (device, token)
  // Takes the mutex itself, so it must not be called by a thread that already holds it.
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
    // Clients start at different devices and move on by one each round: client 2 in round 5 takes
    // index 7 % 3 = 1, phone-2.
    const std::string& device = device_ids[(index + round) % device_ids.size()];
    // Even rounds list and odd rounds authorize, so an even number of rounds gives rounds / 2
    // tokens per client.
    bool list = round % 2 == 0;
    std::string body = list ? "" : R"({"credentialID":")" + device + R"("})";
    std::string request = make_request("POST", list ? "/csc/v2/credentials/list" : "/csc/v2/credentials/authorize",
                                       port, body, {"Content-Type: application/json"});
    if (!connection.send(request)) return outcome.fail("send failed");
    auto reply = connection.read_response();
    if (!reply) return outcome.fail("no reply");
    if (reply->status != 200) return outcome.fail("status " + std::to_string(reply->status) + " " + reply->body);
    if (list) {
      // A wrong list is noted but the client goes on, as the connection is still usable; a failed
      // send, a missing reply or another status ends it.
      if (reply->body != expected_list) outcome.fail("list: " + reply->body);
      continue;
    }
    auto value = json::parse_value(reply->body);
    const json::Value* sad = value ? value->find("SAD") : nullptr;
    if (!sad || sad->kind != json::Value::Kind::string) return outcome.fail("authorize: " + reply->body);
    // Locked only for the append, so that the requests themselves are not serialized by the test.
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
    // Leaving this block destroys the jthreads, which joins them, so everything after it sees the
    // finished outcome.
    std::vector<std::jthread> threads;
    // std::ref is needed because a thread copies its arguments, and Outcome cannot be copied on
    // account of its mutex.
    for (int i = 0; i < clients; ++i) threads.emplace_back(client, server.port(), i, rounds, std::ref(outcome));
  }
  // The message is built only when the check fails, so front() is not called on an empty list.
  ASSERT_TRUE(outcome.failures.empty()) << outcome.failures.front();
  // 16 clients with 40 rounds each, half of them authorize calls, make 320 tokens.
  ASSERT_EQ(outcome.tokens.size(), size_t{clients * rounds / 2});

  // Every token is fresh and valid for the device it was issued for, and only for it.
  std::set<std::string> distinct;
  for (const auto& [device, token] : outcome.tokens) {
    distinct.insert(token);
    EXPECT_TRUE(state.sad->validate(token, device).has_value()) << device;
    // Any device but the token's own will do: phone-2 for phone-1, and phone-1 for the other two.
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
      // i is captured by value because the loop goes on changing it while the thread runs; the
      // rest is captured by reference and outlives the threads.
      threads.emplace_back([&, i] {
        for (int round = 0; round < 30; ++round) {
          // Each round opens its own connection, since a reset one cannot be used again.
          HttpConnection connection(server.port());
          std::string request = make_request("POST", "/csc/v2/credentials/authorize", server.port(),
                                             R"({"credentialID":"phone-2"})", {"Content-Type: application/json"});
          if (!connection.send(request)) continue;
          // Hits every third round, shifted by client, so each client drops 10 of its 30
          // connections while others are waiting for replies.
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

TEST(ParallelApiCalls, ClientsListWhileDevicesJsonIsReplacedAndSeeOnlyWholeLists) {
  // Declared first and so destroyed last, after the server that works with the file inside it.
  testing::TempHome home;
  const auto file = home.path() / "devices.json";
  // Version k lists phone-1 to phone-k.
  auto version = [](int k) {
    // Builds the JSON text for devices.json; version(2) is an array with phone-1 and phone-2.
    // listed(2) below is the list reply that must result from it.
    std::string text = "[";
    for (int i = 1; i <= k; ++i)
      text += std::string(i > 1 ? "," : "") + R"({"device_id":"phone-)" + std::to_string(i) +
              R"(","pc_name":"p","windows_public_key_jwk":"{}","qes_cert_der":[48],"paired_at":0})";
    return text + "]";
  };
  auto listed = [](int k) {
    std::string body = R"({"credentialIDs":[)";
    for (int i = 1; i <= k; ++i) body += std::string(i > 1 ? "," : "") + "\"phone-" + std::to_string(i) + "\"";
    return body + "]}";
  };
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the store is made from it.
  std::ofstream(file) << version(1);

  auto store = std::make_shared<AsyncMutex<DeviceStore>>(file);
  std::array<uint8_t, 32> secret{};
  secret.fill(0x5a);
  testing::TestServer server(CscState{store, std::make_shared<const SadManager>(secret)});
  // The watch runs on the server's executor, so the server has to exist first.
  auto watch = DeviceFileWatch::open(server.runtime().executor(), file);
  ASSERT_TRUE(watch) << watch.error().message;
  // The task gets the same store as the request handlers, so what it reloads shows up in their
  // replies.
  server.runtime().spawn(follow_device_file(std::move(*watch), store));

  constexpr int versions = 5;
  std::set<std::string> whole;
  // Any of the five versions may be current when a list call arrives, so a reply passes if it
  // equals one of them; a mixture of two equals none.
  for (int k = 1; k <= versions; ++k) whole.insert(listed(k));
  Outcome outcome;
  {
    std::vector<std::jthread> threads;
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // The new text is written and closed under another name first. The rename then replaces
        // devices.json in one step, so a reader finds either the old file or the new one, not a
        // half-written one.
        std::ofstream(home.path() / "devices.json.new") << version(i % versions + 1);
        std::filesystem::rename(home.path() / "devices.json.new", file);
      }
    });
    for (int c = 0; c < 8; ++c) {
      threads.emplace_back([&, c] {
        HttpConnection connection(server.port());
        for (int round = 0; round < 40; ++round) {
          // In each round half of the clients list while the other half authorize. The authorize
          // calls name phone-1, which is in every version, so they must succeed whichever one is
          // loaded.
          const bool list = (c + round) % 2 == 0;
          std::string request = make_request("POST", list ? "/csc/v2/credentials/list" : "/csc/v2/credentials/authorize",
                                             server.port(), list ? "" : R"({"credentialID":"phone-1"})",
                                             {"Content-Type: application/json"});
          if (!connection.send(request)) return outcome.fail("send failed");
          auto reply = connection.read_response();
          if (!reply || reply->status != 200) return outcome.fail(reply ? reply->body : "no reply");
          if (list && !whole.contains(reply->body)) outcome.fail("not a whole list: " + reply->body);
        }
      });
    }
  }
  EXPECT_TRUE(outcome.failures.empty()) << outcome.failures.front();
  // The reload follows the rename with some delay, hence the polling. The last write has i = 199,
  // and 199 % 5 + 1 = 5, so the list must settle on version 5.
  EXPECT_TRUE(testing::eventually([&] {
    auto reply = testing::post(server.port(), "/csc/v2/credentials/list", "");
    return reply && reply->body == listed(versions);
  })) << "the last version is listed";
}

}  // namespace
}  // namespace tavolet
