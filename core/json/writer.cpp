/*
 * Appends JSON text to a string the caller owns. Two flags carry the whole state: first_ means
 * nothing precedes the next item in the current container, after_key_ that the next item is a
 * member's value. Keys, values and opening brackets pass through separate(), which places the
 * commas; pairing begin and end calls is left to the caller.
 */
#include "core/json/json.hpp"

#include <array>
#include <charconv>

namespace tavolet::json {

// Appends runs of plain bytes in one go and stops only where an escape is needed. Bytes from 0x80
// up count as plain, so UTF-8 passes unchanged.
void write_escaped(std::string& out, std::string_view value) {
  static constexpr char hex[] = "0123456789abcdef";
  static constexpr auto plain = [] {
    std::array<bool, 256> table{};
    for (int c = 0x20; c < 256; ++c) table[c] = c != '"' && c != '\\';
    return table;
  }();
  out.push_back('"');
  const char* p = value.data();
  const char* end = p + value.size();
  while (p != end) {
    const char* run = p;
    while (p != end && plain[static_cast<unsigned char>(*p)]) ++p;
    out.append(run, static_cast<size_t>(p - run));
    if (p == end) break;
    unsigned char c = static_cast<unsigned char>(*p++);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
    }
  }
  out.push_back('"');
}

// For {"a":1,"b":2}, key a clears first_, the value 1 takes the after_key_ path without a comma,
// and key b finds first_ false and writes one.
void Writer::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_) out_.push_back(',');
  first_ = false;
}

Writer& Writer::begin_object() {
  separate();
  out_.push_back('{');
  first_ = true;
  return *this;
}

// The closed object is itself an item of the container around it, so first_ becomes false whether
// or not it was empty; no stack of flags is needed.
Writer& Writer::end_object() {
  out_.push_back('}');
  first_ = false;
  return *this;
}

Writer& Writer::begin_array() {
  separate();
  out_.push_back('[');
  first_ = true;
  return *this;
}

Writer& Writer::end_array() {
  out_.push_back(']');
  first_ = false;
  return *this;
}

Writer& Writer::key(std::string_view name) {
  separate();
  write_escaped(out_, name);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view value) {
  separate();
  write_escaped(out_, value);
  return *this;
}

Writer& Writer::integer(uint64_t value) {
  separate();
  char digits[20];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out_.append(digits, end);
  return *this;
}

Writer& Writer::integer(int64_t value) {
  separate();
  // Room for the longest value with its sign, -9223372036854775808.
  char digits[20];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out_.append(digits, end);
  return *this;
}

Writer& Writer::null() {
  separate();
  out_ += "null";
  return *this;
}

Writer& Writer::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
  return *this;
}

}  // namespace tavolet::json
