#pragma once
// A blocking HTTP/1.1 client over one raw TCP connection to 127.0.0.1, for tests
// that send exact bytes (pipelining, malformed requests, partial bodies) and look
// at exact replies. Every wait has a generous deadline instead of a fixed sleep.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavolet::testing {

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order received
  std::string body;
  // First header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

inline constexpr std::chrono::seconds io_deadline{30};

class HttpConnection {
 public:
  explicit HttpConnection(uint16_t port);  // connects; connected() tells whether it worked
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool connected() const { return fd_ >= 0; }

  // Sends all the bytes; false when the connection refuses them.
  bool send(std::string_view bytes);
  // The next response: its head, then a body of Content-Length bytes (none for a
  // reply to HEAD or a 1xx). Nothing on close, timeout or an unreadable reply.
  std::optional<HttpResponse> read_response(bool reply_to_head = false);
  // Waits until the server closes the connection; true when it did so without
  // sending anything more (bytes still unread count as "more").
  bool wait_closed();
  // Everything the server sends until it closes the connection.
  std::string read_until_closed();
  // Bytes received but not yet consumed by read_response.
  const std::string& pending() const { return buffer_; }

  void shutdown_write();
  void close();  // orderly close
  void reset();  // close with a TCP reset

 private:
  // Appends at least one byte to buffer_; false on close, error or deadline.
  bool receive();
  int fd_ = -1;
  std::string buffer_;
};

// A request with "Host: 127.0.0.1:<port>" (unless `host` is given; an empty host
// leaves the field out), Content-Length for a non-empty body or a POST, and the
// extra header lines given ("Name: value").
std::string make_request(std::string_view method, std::string_view target, uint16_t port,
                         std::string_view body = {}, const std::vector<std::string>& headers = {},
                         std::optional<std::string_view> host = std::nullopt);

// One request on a fresh connection; nothing when no reply arrives.
std::optional<HttpResponse> round_trip(uint16_t port, std::string_view request, bool reply_to_head = false);

// POST with Content-Type: application/json (or the one given).
std::optional<HttpResponse> post(uint16_t port, std::string_view target, std::string_view body,
                                 std::string_view content_type = "application/json");

}  // namespace tavolet::testing
