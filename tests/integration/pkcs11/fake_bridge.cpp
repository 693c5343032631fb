#include "fake_bridge.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "core/json/json.hpp"
#include "core/util/base64.hpp"

namespace tavolet::testing {

FakeBridge::FakeBridge(Handler handler) : handler_(std::move(handler)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(9001);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0) {
    ::close(listener_);
    throw std::runtime_error("cannot bind 127.0.0.1:9001");
  }
  // Started last, so the throw above leaves no running thread behind.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters. The flag and the shutdowns release threads blocked in recv or waiting on
// changed_, and shutting the listener down ends accept4. The acceptor is joined before threads_ is
// walked, because it is the one that adds to it.
FakeBridge::~FakeBridge() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  ::close(listener_);
  for (auto& t : threads_) t.join();
}

std::vector<std::string> FakeBridge::targets() const {
  std::lock_guard lock(mutex_);
  return targets_;
}

// Counts requests from the bridge's start, so ones that came before the call are included. False
// after 60 seconds or when the bridge is stopping.
bool FakeBridge::wait_for_requests(const std::string& target, std::size_t count) {
  std::unique_lock lock(mutex_);
  auto arrived = [&] {
    return static_cast<std::size_t>(std::count(targets_.begin(), targets_.end(), target)) >= count;
  };
  return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return stopping_ || arrived(); }) && !stopping_;
}

void FakeBridge::accept_loop() {
  for (;;) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::lock_guard lock(mutex_);
    // A connection accepted after the destructor went through connections_ would never be shut
    // down, and joining its thread could hang.
    if (stopping_) {
      ::close(fd);
      return;
    }
    connections_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeBridge::serve(int fd) {
  std::string data;
  char buffer[4096];
  std::size_t head_end = std::string::npos;
  std::size_t length = 0;
  for (;;) {
    if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
      auto at = data.find("Content-Length: ");
      if (at == std::string::npos) at = data.find("content-length: ");
      // 16 is the length of "Content-Length: ". Without that header the length stays 0 and the
      // request ends with its head.
      if (at != std::string::npos && at < head_end) length = std::stoul(data.substr(at + 16));
    }
    if (head_end != std::string::npos && data.size() >= head_end + 4 + length) break;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  auto first_space = data.find(' ');
  // In "POST /csc/v2/credentials/list HTTP/1.1" the spaces are at 4 and 29, which gives the 24
  // characters between them.
  BridgeRequest request{data.substr(first_space + 1, data.find(' ', first_space + 1) - first_space - 1),
                        data.substr(head_end + 4, length)};
  {
    std::lock_guard lock(mutex_);
    targets_.push_back(request.target);
  }
  changed_.notify_all();
  // Called without the lock, so handlers can run at the same time on several threads and may call
  // targets().
  BridgeReply reply = handler_(request);
  if (reply.never) {
    // Keeps the client waiting without a reply until the destructor sets stopping_.
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopping_; });
  } else {
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Length: " +
                      std::to_string(reply.body.size()) + "\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" +
                      reply.body;
    ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  }
  ::shutdown(fd, SHUT_WR);
  while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
}

BridgeReply list_reply(const std::string& device_id) {
  std::string body;
  json::Writer(body).begin_object().key("credentialIDs").begin_array().string(device_id).end_array().end_object();
  return {200, body};
}

BridgeReply info_reply(const std::vector<uint8_t>& der) {
  std::string body;
  json::Writer(body)
      .begin_object()
      .key("cert").begin_object().key("certificates").begin_array().string(base64::encode_standard(der)).end_array()
      .end_object()
      .key("multisign").integer(uint64_t{1})
      .end_object();
  return {200, body};
}

BridgeReply authorize_reply() { return {200, R"({"SAD":"sad-token","expiresIn":120})"}; }

BridgeReply signatures_reply(const std::string& signature_base64) {
  std::string body;
  json::Writer(body).begin_object().key("signatures").begin_array().string(signature_base64).end_array().end_object();
  return {200, body};
}

// Bad JSON, a missing or empty "hash" and bad base64 all give an empty vector; otherwise only the
// first hash is returned.
std::vector<uint8_t> requested_hash(const std::string& body) {
  auto value = json::parse_value(body);
  const json::Value* hash = value ? value->find("hash") : nullptr;
  if (!hash || hash->array.empty()) return {};
  auto bytes = base64::decode_standard(hash->array[0].string);
  return bytes ? *bytes : std::vector<uint8_t>{};
}

}  // namespace tavolet::testing
