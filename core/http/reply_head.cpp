/*
 * Serialises a status line and header fields into one contiguous block ending in a blank line.
 * render resets the buffer and passes each piece through append, which fills the fixed array until
 * a piece does not fit, then continues in the string. The returned view points into the buffer
 * object, so it is valid only until the next render.
 */
#include "core/http/reply_head.hpp"

#include <charconv>
#include <cstring>
#include <ctime>

#include <boost/beast/http/status.hpp>

namespace tavolet::http {
namespace {

constexpr std::size_t date_size = 29;  // "Sun, 06 Nov 1994 08:49:37 GMT"

// The IMF-fixdate of the current second, cached per thread.
std::string_view http_date() {
  thread_local std::time_t cached_second = -1;
  thread_local char text[date_size + 1];
  std::time_t now = std::time(nullptr);
  // Starting from -1 makes a thread's first call format the text; later calls reuse it within the
  // same second.
  if (now != cached_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_second = now;
  }
  return {text, date_size};
}

}  // namespace

void ReplyHeadBuffer::append(std::string_view text) {
  // Once grown_ holds text, even small pieces go there, which keeps the order. At size_ 310 a
  // 10-byte piece still fits the 320; an 11-byte one moves the head over.
  if (grown_.empty() && size_ + text.size() <= fixed_.size()) {
    std::memcpy(fixed_.data() + size_, text.data(), text.size());
    size_ += text.size();
    return;
  }
  if (grown_.empty()) grown_.assign(fixed_.data(), size_);
  grown_.append(text);
}

void ReplyHeadBuffer::append(std::size_t number) {
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, number);
  append(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
}

std::string_view ReplyHeadBuffer::render(const ReplyHead& head) {
  namespace beast_http = boost::beast::http;
  size_ = 0;
  // append and the return below tell by grown_ being empty which storage is in use.
  grown_.clear();
  append("HTTP/1.1 ");
  append(std::size_t{head.status});
  append(" ");
  append(beast_http::obsolete_reason(beast_http::int_to_status(head.status)));
  append("\r\n");
  if (!head.content_type.empty()) {
    append("content-type: ");
    append(head.content_type);
    append("\r\n");
  }
  if (!head.allow.empty()) {
    append("allow: ");
    append(head.allow);
    append("\r\n");
  }
  if (head.connection == ReplyHead::Connection::close) append("connection: close\r\n");
  if (head.connection == ReplyHead::Connection::keep_alive) append("connection: keep-alive\r\n");
  append("content-length: ");
  append(head.content_length);
  append("\r\n");
  append("date: ");
  append(http_date());
  append("\r\n");
  for (const auto& field : head.headers) {
    append(field.name);
    append(": ");
    append(field.value);
    append("\r\n");
  }
  append("\r\n");
  return grown_.empty() ? std::string_view(fixed_.data(), size_) : std::string_view(grown_);
}

}  // namespace tavolet::http
