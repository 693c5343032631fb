/*
 * Sends one request over a new non-blocking loopback socket and hands back either the reply or a
 * classified failure. post_json connects, then lets Beast write the request and read the reply
 * through DeadlineSocket, which turns "would block" into a poll bounded by the deadline. That one
 * absolute deadline covers connecting, sending and receiving together, so time spent in one step
 * is gone for the next. Descriptor owns the file descriptor and closes it on every return path,
 * while DeadlineSocket only borrows it. No state survives a call.
 */
#include "http_client.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>

namespace tavolet::pkcs11 {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace asio = boost::asio;
using boost::system::error_code;

// In bytes, 1,048,576: a longer reply body makes the parser fail, and the caller gets `unreadable`
// instead of unbounded memory use.
constexpr std::size_t max_reply_body = 1 << 20;

// A connected non-blocking socket offered to Beast as a synchronous stream whose
// every wait ends at the deadline.
class DeadlineSocket {
 public:
  DeadlineSocket(int fd, Deadline deadline) : fd_(fd), deadline_(deadline) {}

  // Fills only the first non-empty buffer; a short read is allowed, as Beast calls again for the
  // rest. Empty buffers are skipped because a recv of size zero returns 0, which transfer would
  // take for the end of the stream.
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() > 0) return transfer(b.data(), b.size(), POLLIN, ec);
    }
    return 0;
  }
  // May send less than was offered; http::write repeats until the whole message is out. The
  // const_cast only serves the shared transfer signature: with POLLOUT the data goes to send,
  // which does not modify it.
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::const_buffer b = *it;
      if (b.size() > 0) return transfer(const_cast<void*>(b.data()), b.size(), POLLOUT, ec);
    }
    return 0;
  }
  // The throwing forms complete the stream concepts; the client uses the others.
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    error_code ec;
    auto n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    error_code ec;
    auto n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Waits until the socket is ready for `events`; false (ec set) at the deadline.
  bool wait(short events, error_code& ec) const {
    for (;;) {
      // Recomputed on each pass, so interrupted or capped polls do not extend the total wait.
      // Rounding up matters: 0.4 ms left becomes 1 ms, where truncation would give 0 and report a
      // timeout early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) {
        ec = asio::error::timed_out;
        return false;
      }
      pollfd p{fd_, events, 0};
      // The cap keeps the value within poll's int argument. With 90 s left, the first poll ends
      // after 60 s with n == 0 and the loop polls again for the remaining 30 s.
      int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
      // Also taken for POLLERR and POLLHUP: the recv, send or SO_ERROR query that follows picks up
      // the actual error.
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) {
        ec = error_code(errno, boost::system::system_category());
        return false;
      }
    }
  }

 private:
  // Tries the system call first and polls only when it would block, so data already buffered costs
  // no extra call. `events` selects the direction: POLLIN receives, POLLOUT sends.
  std::size_t transfer(void* data, std::size_t size, short events, error_code& ec) {
    for (;;) {
      // MSG_NOSIGNAL makes a closed peer show up as EPIPE; without it SIGPIPE could end the host
      // process.
      ssize_t n = events == POLLIN ? ::recv(fd_, data, size, 0) : ::send(fd_, data, size, MSG_NOSIGNAL);
      if (n > 0) return static_cast<std::size_t>(n);
      // Beast needs eof as a distinct error: it completes a body that has no declared length, and
      // marks a message cut short.
      if (n == 0 && events == POLLIN) {
        ec = asio::error::eof;
        return 0;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!wait(events, ec)) return 0;
        continue;
      }
      ec = error_code(n < 0 ? errno : EPIPE, boost::system::system_category());
      return 0;
    }
  }

  int fd_;
  Deadline deadline_;
};

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A passed deadline overrides the step's own kind: timed_out while reading the reply gives
// `timeout`, not `unreadable`.
HttpFailure failure(HttpFailure::Kind kind, std::string what, const error_code& ec) {
  if (ec == asio::error::timed_out) kind = HttpFailure::Kind::timeout;
  return {kind, what + ": " + ec.message()};
}

}  // namespace

std::expected<HttpReply, HttpFailure> post_json(std::string_view target, std::string_view body, Deadline deadline) {
  Descriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0)
    return std::unexpected(HttpFailure{HttpFailure::Kind::unreachable, std::string("socket: ") + std::strerror(errno)});
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(bridge_port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  DeadlineSocket socket(fd.get(), deadline);
  // On a non-blocking socket EINPROGRESS means the attempt is under way; other errors are final.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS)
      return std::unexpected(HttpFailure{HttpFailure::Kind::unreachable,
                                         std::string("connect to 127.0.0.1:9001: ") + std::strerror(errno)});
    error_code ec;
    if (!socket.wait(POLLOUT, ec)) return std::unexpected(failure(HttpFailure::Kind::unreachable, "connect", ec));
    // Writable only says that the attempt has ended. SO_ERROR tells how: 0 when connected, or for
    // example ECONNREFUSED when nothing listens on the port.
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0)
      return std::unexpected(HttpFailure{HttpFailure::Kind::unreachable,
                                         std::string("connect to 127.0.0.1:9001: ") + std::strerror(error)});
  }

  http::request<http::string_body> request{http::verb::post, target, 11};
  request.set(http::field::host, "127.0.0.1:9001");
  request.set(http::field::content_type, "application/json");
  request.set(http::field::connection, "close");
  request.body() = body;
  // Sets Content-Length from the body, so it has to come after the body is assigned.
  request.prepare_payload();
  error_code ec;
  http::write(socket, request, ec);
  if (ec) return std::unexpected(failure(HttpFailure::Kind::unreadable, "sending the request", ec));

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(max_reply_body);
  http::read(socket, buffer, parser, ec);
  if (ec) return std::unexpected(failure(HttpFailure::Kind::unreadable, "reading the reply", ec));
  auto reply = parser.release();
  return HttpReply{reply.result_int(), std::move(reply.body())};
}

}  // namespace tavolet::pkcs11
