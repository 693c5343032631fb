// The API server over loopback, in-process on an ephemeral port: GET info round
// trips on one keep-alive connection (alone and pipelined), and a 2 MiB signHash
// body read through the body reader (its handler only counts the hashes).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "bench/sign_hash_body.hpp"
#include "core/csc/info.hpp"
#include "core/csc/json_body.hpp"
#include "core/csc/records.hpp"
#include "core/http/server.hpp"
#include "core/util/runtime.hpp"

namespace tavolet {
namespace {

namespace asio = boost::asio;

// The body is the bare decimal count, which is itself valid JSON. The request is taken by value,
// so the coroutine frame owns it while the reply is made.
asio::awaitable<http::Reply> count_hashes(SignHashRequest request) {
  co_return http::Reply{200, std::to_string(request.hash.size()), content_type_json, {}};
}

class Server {
 public:
  Server() : runtime_(std::move(Runtime::create().value())) {
    // Port 0 lets the kernel pick a free port. It has to be read back before serve takes the
    // acceptor, which is moved away below.
    auto acceptor = http::listen_on(runtime_.executor(), {asio::ip::address_v4::loopback(), 0}).value();
    port_ = acceptor.local_endpoint().port();
    http::Router router;
    router.add(http::fixed_route("/csc/v2/info", info()));
    router.add(json_route<SignHashRequest>("/bench/sign", [](SignHashRequest request) { return count_hashes(std::move(request)); }));
    asio::co_spawn(runtime_.executor(), http::serve(std::move(router), std::move(acceptor)), asio::detached);
  }
  uint16_t port() const { return port_; }

 private:
  Runtime runtime_;
  uint16_t port_;
};

// One blocking keep-alive connection; replies are read by their Content-Length.
class Client {
 public:
  explicit Client(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("connect");
    // Turns off Nagle's algorithm, so a small request leaves at once instead of waiting for an
    // acknowledgement of earlier data.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() { ::close(fd_); }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      // The kernel may accept only part of the bytes, so the loop drops what was taken and tries
      // again. MSG_NOSIGNAL turns a closed peer into an error return here instead of a SIGPIPE
      // that would end the process.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Reads one reply and returns its status.
  int read_reply() {
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) receive();
    // The status line starts with "HTTP/1.1 ", nine characters, so the three status digits sit at
    // offsets 9 to 11.
    int status = std::stoi(buffer_.substr(9, 3));
    auto at = buffer_.find("content-length: ");
    size_t length = std::stoul(buffer_.substr(at + 16));
    while (buffer_.size() < end + 4 + length) receive();
    // A reply takes end + 4 + length bytes: with the blank line found at 100 and a length of 50,
    // 154 bytes go. Anything after them belongs to the next pipelined reply and stays for the next
    // call.
    buffer_.erase(0, end + 4 + length);
    return status;
  }

 private:
  void receive() {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) throw std::runtime_error("recv");
    buffer_.append(chunk, static_cast<size_t>(n));
  }
  int fd_;
  std::string buffer_;
};

// Built on the first call, which each benchmark here makes before its timed loop, so the start-up
// is not measured.
Server& server() {
  static Server instance;
  return instance;
}

std::string info_request(uint16_t port) {
  return "GET /csc/v2/info HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

void BM_InfoRoundTrip(benchmark::State& state) {
  Client client(server().port());
  const std::string request = info_request(server().port());
  for (auto _ : state) {
    client.send(request);
    if (client.read_reply() != 200) state.SkipWithError("unexpected status");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
// Wall time is the measure, since the server's work runs on other threads and would be missing
// from this thread's CPU time.
BENCHMARK(BM_InfoRoundTrip)->UseRealTime();

void BM_InfoPipelined16(benchmark::State& state) {
  Client client(server().port());
  std::string batch;
  for (int i = 0; i < 16; ++i) batch += info_request(server().port());
  for (auto _ : state) {
    client.send(batch);
    for (int i = 0; i < 16; ++i)
      if (client.read_reply() != 200) state.SkipWithError("unexpected status");
  }
  // Sixteen items per batch make the rate comparable with BM_InfoRoundTrip, where one iteration is
  // one request.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 16);
}
BENCHMARK(BM_InfoPipelined16)->UseRealTime();

void BM_PostSignHashBody2MiB(benchmark::State& state) {
  Client client(server().port());
  const std::string body = bench::sign_hash_body(max_body_size);
  const std::string request = "POST /bench/sign HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server().port()) +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body;
  for (auto _ : state) {
    client.send(request);
    if (client.read_reply() != 200) state.SkipWithError("unexpected status");
  }
  // Counts body bytes only; the request's header lines are left out.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_PostSignHashBody2MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavolet
