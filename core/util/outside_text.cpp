#include "core/util/outside_text.hpp"

#include <algorithm>
#include <cstdio>

#include "core/util/utf8.hpp"

namespace tavolet::outside_text {
namespace detail {

// `text` must not be empty: front() is read unchecked.
std::size_t character_length(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text.front());
  std::size_t n = 0;
  if (lead < 0x80) n = 1;
  else if (lead >= 0xC2 && lead <= 0xDF) n = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) n = 3;
  else if (lead >= 0xF0 && lead <= 0xF4) n = 4;
  // The lead byte only suggests a length: E0 80 80 gives n = 3, but valid() rejects it as
  // overlong.
  if (n == 0 || n > text.size() || !utf8::valid(text.substr(0, n))) return 0;
  return n;
}

// Checks nothing itself and relies on character_length() having accepted the bytes. E2 80 AE gives
// 0x2 << 12 | 0x00 << 6 | 0x2E = U+202E.
char32_t decode(std::string_view c) {
  const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(c[i])); };
  switch (c.size()) {
    case 1: return byte(0);
    case 2: return (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F);
    case 3: return (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
    default: return (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F);
  }
}

}  // namespace detail

namespace {

bool plain_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

// One character or stray byte as it is shown.
void append_shown(std::string& out, std::string_view bytes, char32_t c) {
  char escape[16];
  if (c == char32_t(-1)) {
    std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(static_cast<unsigned char>(bytes[0])));
    out += escape;
  } else if (escaped(c)) {
    std::snprintf(escape, sizeof escape, "\\u{%04X}", static_cast<unsigned>(c));
    out += escape;
  } else {
    out += bytes;
  }
}

}  // namespace

bool escaped(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c < 0xAD) return false;
  return c == 0xAD || c == 0x061C || c == 0x180E || (c >= 0x200B && c <= 0x200F) || c == 0x2028 || c == 0x2029 ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) ||
         c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE0000 && c <= 0xE007F);
}

std::string shown(std::string_view text) {
  if (plain_ascii(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  each_character(text, [&](std::string_view bytes, char32_t c) { append_shown(out, bytes, c); });
  return out;
}

std::string shown(std::string_view text, std::size_t max_bytes) {
  std::string whole = shown(text);
  if (whole.size() <= max_bytes) return whole;
  constexpr std::string_view ellipsis = "…";
  std::string out;
  bool full = false;
  each_character(text, [&](std::string_view bytes, char32_t c) {
    if (full) return;
    std::string piece;
    append_shown(piece, bytes, c);
    // Each piece must leave room for the ellipsis, three bytes in UTF-8: with max_bytes 10, pieces
    // fill at most 7. `full` then stays set, so that no shorter piece slips in after a dropped
    // one.
    if (out.size() + piece.size() + ellipsis.size() > max_bytes) {
      full = true;
      return;
    }
    out += piece;
  });
  // Below three bytes not even the ellipsis fits, and the result is empty.
  if (out.size() + ellipsis.size() <= max_bytes) out += ellipsis;
  return out;
}

}  // namespace tavolet::outside_text
