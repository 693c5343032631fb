#pragma once
// A minimal blocking HTTP/1.1 exchange over one TCP connection to 127.0.0.1, for
// tests that look at the exact bytes a server sends.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavolet::testing {

struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order received
  std::string body;
  // First header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

// Sends `request` as it is and reads until the peer closes the connection, so the
// request should carry "Connection: close". Nothing on connection or parse failure.
std::optional<RawResponse> http_exchange(uint16_t port, std::string_view request);

// GET or POST with Host and "Connection: close" headers (and the body's length).
std::optional<RawResponse> http_request(uint16_t port, std::string_view method, std::string_view target,
                                        std::string_view body = {},
                                        std::string_view content_type = "application/json");

}  // namespace tavolet::testing
