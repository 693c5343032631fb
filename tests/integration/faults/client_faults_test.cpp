// Clients that misbehave on their own connection: slow heads, and disconnecting in
// the middle of a head, a body, a chunk or a reply. Other clients are served all the
// while, and every descriptor of a vanished client is released.
#include <memory>
#include <string>
#include <vector>

#include "tests/integration/faults/service_fixture.hpp"

namespace tavolet::testing {
namespace {

using ClientFaults = ServiceFixture;

TEST_F(ClientFaults, SlowHeadsDoNotDelayOtherClients) {
  start();
  const std::string request = make_request("GET", "/csc/v2/info", service_port);
  const std::string head = request.substr(0, request.size() - 2);  // all but the final empty line

  // More slow clients than the service has worker threads.
  std::vector<std::unique_ptr<HttpConnection>> slow;
  for (int i = 0; i < 6; ++i) slow.push_back(std::make_unique<HttpConnection>(service_port));
  HttpConnection fast(service_port);
  for (size_t i = 0; i < head.size(); ++i) {
    for (auto& client : slow) ASSERT_TRUE(client->send(head.substr(i, 1)));
    // Served in full while every slow head is still incomplete.
    if (i % 8 == 0) {
      ASSERT_TRUE(fast.send(request));
      auto reply = fast.read_response();
      ASSERT_TRUE(reply) << "at byte " << i;
      EXPECT_EQ(reply->status, 200);
    }
  }
  for (auto& client : slow) {
    EXPECT_TRUE(client->pending().empty());
    ASSERT_TRUE(client->send("\r\n"));
    auto reply = client->read_response();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
  }
}

// A device list whose credentials-list reply runs to several megabytes.
std::string many_devices(size_t count) {
  std::string text = "[";
  for (size_t i = 0; i < count; ++i) {
    if (i) text += ",";
    text += R"({"device_id":")" + std::string(200, static_cast<char>('a' + i % 26)) + std::to_string(i) +
            R"(","pc_name":"p","windows_public_key_jwk":"{}","qes_cert_der":[],"paired_at":0})";
  }
  return text + "]";
}

TEST_F(ClientFaults, ClientsLeavingMidRequestOrReplyLeaveTheServiceServing) {
  start(many_devices(20000));
  const size_t baseline = open_descriptors();
  const std::string json = "Content-Type: application/json";

  struct Case {
    std::string name;
    std::string bytes;  // sent before leaving
    bool read_some_reply;
    bool reset;  // leave with a TCP reset instead of an orderly close
  };
  const std::string authorize = "POST /csc/v2/credentials/authorize HTTP/1.1\r\nHost: 127.0.0.1:9001\r\n" + json + "\r\n";
  const Case cases[] = {
      {"in the head", "GET /csc/v2/in", false, true},
      {"in a body", authorize + "Content-Length: 100\r\n\r\n{\"credentialID\":", false, false},
      {"in a body, reset", authorize + "Content-Length: 100\r\n\r\n{\"credentialID\":", false, true},
      {"in a chunk", authorize + "Transfer-Encoding: chunked\r\n\r\n20\r\n{\"credentialID\"", false, false},
      {"in a chunk header", authorize + "Transfer-Encoding: chunked\r\n\r\n1", false, true},
      {"between chunks", authorize + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n", false, false},
      {"in a reply", make_request("POST", "/csc/v2/credentials/list", service_port), true, true},
      {"in a reply, closing", make_request("POST", "/csc/v2/credentials/list", service_port), true, false},
      {"with pipelined requests unread",
       [] {
         std::string many;
         for (int i = 0; i < 1000; ++i) many += make_request("GET", "/csc/v2/info", service_port);
         return many;
       }(),
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      RawClient client;
      ASSERT_TRUE(client.connected());
      ASSERT_TRUE(client.send(c.bytes));
      // The reply has begun to arrive; most of it is still to be written.
      if (c.read_some_reply) {
        ASSERT_GT(client.receive_some(), 0u);
      }
      if (c.reset) client.reset();
      else client.close();
    }
    expect_serving();
    EXPECT_TRUE(eventually([&] { return open_descriptors() <= baseline; })) << open_descriptors();
  }
}

}  // namespace
}  // namespace tavolet::testing
