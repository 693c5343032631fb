/*
 * Formats HTTP/1.1 request text, sends it over a new loopback socket and turns the bytes that come
 * back into a status, headers and a body. http_request only builds the text; http_exchange does
 * the socket work and calls parse once, after reading has ended. The peer's close marks the end of
 * the response, and Content-Length is not consulted.
 */
#include "tests/support/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

namespace tavolet::testing {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  // Sizes are compared first because this form of std::equal reads as many characters from b as a
  // has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char above 127 can be, hence
           // the casts.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<RawResponse> parse(const std::string& raw) {
  auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos || !raw.starts_with("HTTP/1.")) return std::nullopt;
  RawResponse response;
  auto line_end = raw.find("\r\n");
  auto space = raw.find(' ');
  // A space past line_end belongs to a header, so the status line itself has no code.
  if (space == std::string::npos || space > line_end) return std::nullopt;
  response.status = std::atoi(raw.c_str() + space + 1);
  size_t pos = line_end + 2;
  // head_end is also where the last header line ends, so after that line pos becomes head_end + 2
  // and the loop stops. Without headers line_end equals head_end and the loop is skipped.
  while (pos < head_end) {
    auto end = raw.find("\r\n", pos);
    std::string_view line(raw.data() + pos, end - pos);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    pos = end + 2;
  }
  response.body = raw.substr(head_end + 4);
  if (auto chunked = response.header("Transfer-Encoding"); chunked && iequals(*chunked, "chunked")) {
    std::string body;
    size_t at = 0;
    for (;;) {
      auto size_end = response.body.find("\r\n", at);
      // A chunked body that stops before its zero-size chunk ends here, so it counts as a failure.
      if (size_end == std::string::npos) return std::nullopt;
      size_t size = std::stoul(response.body.substr(at, size_end - at), nullptr, 16);
      if (size == 0) break;
      body += response.body.substr(size_end + 2, size);
      // Skips the size line, the data and the CRLF after it. For "5\r\nhello\r\n0\r\n\r\n",
      // size_end is 1, the data starts at 3 and at becomes 10, the index of the "0".
      at = size_end + 2 + size + 2;
    }
    response.body = std::move(body);
  }
  return response;
}

}  // namespace

std::optional<std::string> RawResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

std::optional<RawResponse> http_exchange(uint16_t port, std::string_view request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string raw;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  for (size_t sent = 0; ok && sent < request.size();) {
    // send may take only part of the data, so the loop resumes at sent. MSG_NOSIGNAL turns a
    // closed peer into an error instead of a SIGPIPE that would kill the test process.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) sent += static_cast<size_t>(n);
  }
  while (ok) {
    // A generous limit on silence, so a hung server fails the test instead of hanging it.
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, 60'000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      ok = false;
      break;
    }
    char buffer[8192];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    raw.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return parse(raw);
}

std::optional<RawResponse> http_request(uint16_t port, std::string_view method, std::string_view target,
                                        std::string_view body, std::string_view content_type) {
  std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                        std::to_string(port) + "\r\nConnection: close\r\n";
  // A POST with an empty body still states Content-Length: 0.
  if (!body.empty() || method == "POST") {
    request += "Content-Type: " + std::string(content_type) + "\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n";
  request += body;
  return http_exchange(port, request);
}

}  // namespace tavolet::testing
