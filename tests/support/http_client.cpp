/*
 * Speaks HTTP/1.1 over a raw loopback socket, leaving the request bytes entirely to the caller.
 * Received bytes collect in buffer_, and read_response() takes one response off its front, so
 * replies to pipelined requests can be read in turn. Sending and receiving wait in poll before
 * each non-blocking call. The free functions build a request and run it on a connection of its
 * own.
 */
#include "tests/support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>

namespace tavolet::testing {
namespace {

using Clock = std::chrono::steady_clock;

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char above 127 can have,
           // hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Waits for `events` on fd until the common deadline.
bool wait_for(int fd, short events) {
  // Fixed before the loop, so polls interrupted by signals do not extend the wait.
  auto deadline = Clock::now() + io_deadline;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    // A hang-up or socket error also counts as ready; the send or recv that follows then reports
    // it.
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequal(key, name)) return value;
  return std::nullopt;
}

HttpConnection::HttpConnection(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return;
  }
  // Without TCP_NODELAY the kernel may hold back a small piece while earlier data is
  // unacknowledged, which would blur tests that send a request in parts.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fd_ = fd;
}

HttpConnection::~HttpConnection() { close(); }

bool HttpConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (fd_ < 0 || !wait_for(fd_, POLLOUT)) return false;
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the test. MSG_DONTWAIT keeps a large send from blocking past the deadline; what was not
    // taken goes in the next round.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool HttpConnection::receive() {
  if (fd_ < 0) return false;
  char chunk[65536];
  for (;;) {
    if (!wait_for(fd_, POLLIN)) return false;
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

std::optional<HttpResponse> HttpConnection::read_response(bool reply_to_head) {
  size_t head_end;
  while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos)
    if (!receive()) return std::nullopt;
  std::string_view head(buffer_.data(), head_end);
  HttpResponse response;
  auto line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  // The prefix is 9 characters and the status code 3, so "HTTP/1.1 200" with its 12 is the
  // shortest line accepted.
  if (!status_line.starts_with("HTTP/1.1 ") || status_line.size() < 12) return std::nullopt;
  std::from_chars(status_line.data() + 9, status_line.data() + 12, response.status);
  head = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
  while (!head.empty()) {
    auto end = head.find("\r\n");
    std::string_view line = head.substr(0, end);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    head = end == std::string_view::npos ? std::string_view{} : head.substr(end + 2);
  }
  // `head` is a view into buffer_, so this must come after the headers have been copied out. The 4
  // is the blank line's "\r\n\r\n".
  buffer_.erase(0, head_end + 4);
  // After a 1xx the final response is still to come, and another call reads it.
  if (reply_to_head || response.status / 100 == 1) return response;
  size_t length = 0;
  if (auto value = response.header("content-length")) {
    auto [ptr, ec] = std::from_chars(value->data(), value->data() + value->size(), length);
    // The number must fill the whole value: "12" is accepted, "12x" is not.
    if (ec != std::errc() || ptr != value->data() + value->size()) return std::nullopt;
  } else {
    // With no Content-Length the body is whatever arrives until receive() fails, on close or at
    // the deadline.
    while (receive()) {
    }
    length = buffer_.size();
  }
  while (buffer_.size() < length)
    if (!receive()) return std::nullopt;
  // Bytes past `length` stay for the next response: with length 5, "helloHTTP/1.1 ..." leaves
  // "HTTP/1.1 ..." in buffer_.
  response.body = buffer_.substr(0, length);
  buffer_.erase(0, length);
  return response;
}

bool HttpConnection::wait_closed() {
  if (fd_ < 0) return false;
  size_t before = buffer_.size();
  char chunk[4096];
  for (;;) {
    if (!wait_for(fd_, POLLIN)) return false;
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n > 0) {
      buffer_.append(chunk, static_cast<size_t>(n));
      continue;
    }
    // Bytes that were pending on entry or arrived meanwhile make this false, though the loop still
    // drains to the end and keeps them in buffer_.
    return buffer_.size() == before && before == 0;
  }
}

std::string HttpConnection::read_until_closed() {
  while (receive()) {
  }
  return std::exchange(buffer_, {});
}

// Ends the sending direction alone: the server sees end of input, while its replies can still be
// read.
void HttpConnection::shutdown_write() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void HttpConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void HttpConnection::reset() {
  if (fd_ < 0) return;
  // Lingering on with a timeout of zero makes close drop unsent data and send a reset instead of
  // the usual FIN.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close();
}

std::string make_request(std::string_view method, std::string_view target, uint16_t port, std::string_view body,
                         const std::vector<std::string>& headers, std::optional<std::string_view> host) {
  std::string request;
  request.reserve(128 + body.size());
  request.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  if (!host) request.append("Host: 127.0.0.1:").append(std::to_string(port)).append("\r\n");
  else if (!host->empty()) request.append("Host: ").append(*host).append("\r\n");
  // Extra lines go in unchecked, so a Content-Length given here is sent in addition to the
  // computed one.
  for (const auto& line : headers) request.append(line).append("\r\n");
  if (!body.empty() || method == "POST") request.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  request.append("\r\n").append(body);
  return request;
}

std::optional<HttpResponse> round_trip(uint16_t port, std::string_view request, bool reply_to_head) {
  HttpConnection connection(port);
  // A failed connect needs no check of its own, since send() returns false without a descriptor.
  if (!connection.send(request)) return std::nullopt;
  return connection.read_response(reply_to_head);
}

std::optional<HttpResponse> post(uint16_t port, std::string_view target, std::string_view body,
                                 std::string_view content_type) {
  std::vector<std::string> headers;
  if (!content_type.empty()) headers.push_back("Content-Type: " + std::string(content_type));
  return round_trip(port, make_request("POST", target, port, body, headers));
}

}  // namespace tavolet::testing
