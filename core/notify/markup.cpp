#include "core/notify/markup.hpp"

#include <cstdint>

#include "core/util/utf8.hpp"

namespace tavolet::notify {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD

// Well-formed text, with & < > escaped and control characters (C0, DEL, C1) replaced.
void append_escaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<uint8_t>(text[i]);
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<uint8_t>(text[i + 1]) < 0xA0) {
      out += replacement;  // U+0080..U+009F
      ++i;
      continue;
    }
    switch (byte) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) out += replacement;
        else out += text[i];
    }
  }
}

}  // namespace

std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::size_t valid = utf8::valid_prefix(text);
    append_escaped(out, text.substr(0, valid));
    text.remove_prefix(valid);
    if (!text.empty()) {
      out += replacement;  // one byte that is not UTF-8
      text.remove_prefix(1);
    }
  }
  return out;
}

}  // namespace tavolet::notify
