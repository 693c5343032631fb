#pragma once
// A stand-in for the bridge on 127.0.0.1:9001, for answers the real service cannot be
// made to give on demand (401, 500, unreadable signatures, no answer at all). Each
// connection is served on its own thread by the test's handler; the handler may wait
// for other requests to arrive (see wait_for_requests).
#include <condition_variable>
#include <functional>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavolet::testing {

struct BridgeRequest {
  std::string target;
  std::string body;
};

struct BridgeReply {
  unsigned status = 200;
  std::string body;
  bool never = false;  // keep the connection open without answering until the bridge goes
};

class FakeBridge {
 public:
  using Handler = std::function<BridgeReply(const BridgeRequest&)>;
  explicit FakeBridge(Handler handler);  // throws when 127.0.0.1:9001 cannot be bound
  ~FakeBridge();
  FakeBridge(const FakeBridge&) = delete;
  FakeBridge& operator=(const FakeBridge&) = delete;

  // Requests received so far (targets in arrival order).
  std::vector<std::string> targets() const;
  // Blocks until `count` requests for `target` have arrived; false after 60 s.
  bool wait_for_requests(const std::string& target, std::size_t count);

 private:
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  int listener_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<std::string> targets_;
  std::vector<int> connections_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// The replies of a bridge with one paired phone `device_id` whose certificate is `der`.
BridgeReply list_reply(const std::string& device_id);
BridgeReply info_reply(const std::vector<uint8_t>& der);
BridgeReply authorize_reply();
BridgeReply signatures_reply(const std::string& signature_base64);
// The decoded first hash of a signHash body.
std::vector<uint8_t> requested_hash(const std::string& body);

}  // namespace tavolet::testing
