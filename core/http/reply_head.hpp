#pragma once
// The bytes of reply heads. Every reply carries Content-Length and Date. A head
// without header fields of the handler's own is built in a fixed buffer without
// allocating; fields of the handler's own go after the server's.
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/http/reply.hpp"

namespace tavolet::http {

inline constexpr std::string_view continue_reply = "HTTP/1.1 100 Continue\r\n\r\n";

struct ReplyHead {
  enum class Connection { implied, keep_alive, close };
  unsigned status = 200;
  std::string_view content_type;  // empty: no Content-Type
  std::size_t content_length = 0;
  std::string_view allow;  // empty: no Allow
  Connection connection = Connection::implied;
  std::span<const Header> headers;
};

// Where a head is rendered: a fixed buffer, or a string once the head outgrows it.
class ReplyHeadBuffer {
 public:
  std::string_view render(const ReplyHead& head);

 private:
  void append(std::string_view text);
  void append(std::size_t number);

  std::array<char, 320> fixed_;
  std::size_t size_ = 0;
  std::string grown_;
};

}  // namespace tavolet::http
