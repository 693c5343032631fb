#pragma once
// One blocking HTTP/1.1 POST to the bridge on 127.0.0.1:9001 per call, on a fresh
// connection, within a deadline. No thread and no event loop: the calling thread waits.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tavolet::pkcs11 {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

inline constexpr uint16_t bridge_port = 9001;

struct HttpReply {
  unsigned status = 0;
  std::string body;
};

struct HttpFailure {
  enum class Kind { unreachable, timeout, unreadable };
  Kind kind;
  std::string message;
};

// POST `body` (JSON) to `target`; any status is a reply.
std::expected<HttpReply, HttpFailure> post_json(std::string_view target, std::string_view body, Deadline deadline);

}  // namespace tavolet::pkcs11
