#pragma once
// The bytes of reply heads. Every reply carries Content-Length and Date; heads are
// built into a caller's fixed buffer without allocating.
#include <array>
#include <cstddef>
#include <string_view>

namespace tavolet {

inline constexpr std::size_t max_reply_head_size = 320;
using ReplyHeadBuffer = std::array<char, max_reply_head_size>;

inline constexpr std::string_view continue_reply = "HTTP/1.1 100 Continue\r\n\r\n";

struct ReplyHead {
  enum class Connection { implied, keep_alive, close };
  unsigned status = 200;
  std::string_view content_type;  // empty: no Content-Type
  std::size_t content_length = 0;
  std::string_view allow;  // empty: no Allow
  Connection connection = Connection::implied;
};

// Writes the head into `out` and returns its bytes (a view into `out`).
std::string_view render_head(const ReplyHead& head, ReplyHeadBuffer& out);

}  // namespace tavolet
