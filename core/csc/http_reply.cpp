/*
 * Formats the head of an HTTP/1.1 reply. render_head appends the parts in order through a
 * HeadWriter, which tracks how much of the buffer is filled, and ends with the blank line that
 * separates head from body.
 */
#include "core/csc/http_reply.hpp"

#include <charconv>
#include <cstring>
#include <ctime>

#include <boost/beast/http/status.hpp>

namespace tavolet {
namespace {

constexpr std::size_t date_size = 29;  // "Sun, 06 Nov 1994 08:49:37 GMT"

// The IMF-fixdate of the current second, cached per thread.
std::string_view http_date() {
  // No current time equals -1, so a thread's first call fills the text; later calls within the
  // same second reuse it.
  thread_local std::time_t cached_second = -1;
  // The extra byte takes the NUL that strftime appends; the returned view leaves it out.
  thread_local char text[date_size + 1];
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_second = now;
  }
  return {text, date_size};
}

class HeadWriter {
 public:
  explicit HeadWriter(ReplyHeadBuffer& out) : out_(out) {}
  HeadWriter& text(std::string_view s) {
    // Callers keep every part short; the total stays far below the buffer size.
    std::memcpy(out_.data() + size_, s.data(), s.size());
    size_ += s.size();
    return *this;
  }
  HeadWriter& number(std::size_t value) {
    // to_chars adds no terminator and returns the end of the digits: 200 written at offset 9 moves
    // size_ to 12.
    auto result = std::to_chars(out_.data() + size_, out_.data() + out_.size(), value);
    size_ = static_cast<std::size_t>(result.ptr - out_.data());
    return *this;
  }
  std::string_view view() const { return {out_.data(), size_}; }

 private:
  ReplyHeadBuffer& out_;
  std::size_t size_ = 0;
};

}  // namespace

std::string_view render_head(const ReplyHead& head, ReplyHeadBuffer& out) {
  namespace http = boost::beast::http;
  std::string_view reason = http::obsolete_reason(http::int_to_status(head.status));
  HeadWriter w(out);
  // The substr limits bound the head. At most 86 bytes of status line, 80 of content-type, 41 of
  // allow, 24 of connection, 38 of content-length and 39 of date make 308, below the buffer's 320.
  w.text("HTTP/1.1 ").number(head.status).text(" ").text(reason.substr(0, 64)).text("\r\n");
  if (!head.content_type.empty()) w.text("content-type: ").text(head.content_type.substr(0, 64)).text("\r\n");
  if (!head.allow.empty()) w.text("allow: ").text(head.allow.substr(0, 32)).text("\r\n");
  if (head.connection == ReplyHead::Connection::close) w.text("connection: close\r\n");
  if (head.connection == ReplyHead::Connection::keep_alive) w.text("connection: keep-alive\r\n");
  w.text("content-length: ").number(head.content_length).text("\r\n");
  w.text("date: ").text(http_date()).text("\r\n\r\n");
  return w.view();
}

}  // namespace tavolet
