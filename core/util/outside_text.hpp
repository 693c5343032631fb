#pragma once
// Text that comes from outside (a phone, devices.json, a certificate, another process)
// as it may reach a terminal, a log line or the window: every character that could
// act instead of being seen, or be there unseen, is written as an escape, and bytes
// that are not UTF-8 too. Escaped:
//   - control characters: C0 (U+0000 to U+001F, tab and line ends included), DEL, C1;
//   - bidirectional marks, embeddings, overrides and isolates (U+061C, U+200E, U+200F,
//     U+202A to U+202E, U+2066 to U+2069);
//   - invisible characters: soft hyphen, zero-width space, non-joiner and joiner, word
//     joiner and the invisible operators, U+180E, the deprecated format characters
//     U+206A to U+206F, U+FEFF, the interlinear annotation marks and the tag characters
//     (U+E0000 to U+E007F);
//   - the line and paragraph separators U+2028 and U+2029.
// A character is written \u{XXXX} (upper-case hexadecimal, at least four digits), a byte
// that does not start a well-formed character \xHH. Everything else, a backslash
// included, stays as it is: the result is for reading, not for decoding, and shown()
// of a shown text changes nothing.
#include <cstddef>
#include <string>
#include <string_view>

namespace tavolet::outside_text {

// Whether the character is written as an escape.
bool escaped(char32_t c);

// Calls visit(bytes, character) for each well-formed character of `text` in order,
// with its bytes and code point, and visit(byte, nothing) for each byte that does not
// start one: character is then -1.
template <class Visit>
void each_character(std::string_view text, Visit&& visit);

// The text as it may be shown.
std::string shown(std::string_view text);

// shown(), at most `max_bytes` long: a longer result is cut after a whole character or
// escape and ends in "…" (which counts).
std::string shown(std::string_view text, std::size_t max_bytes);

namespace detail {
// The length of the well-formed character at the start of `text`, 0 when none starts there.
std::size_t character_length(std::string_view text);
char32_t decode(std::string_view character);
}  // namespace detail

template <class Visit>
void each_character(std::string_view text, Visit&& visit) {
  while (!text.empty()) {
    const std::size_t n = detail::character_length(text);
    if (n == 0) {
      visit(text.substr(0, 1), char32_t(-1));
      text.remove_prefix(1);
      continue;
    }
    visit(text.substr(0, n), detail::decode(text.substr(0, n)));
    text.remove_prefix(n);
  }
}

}  // namespace tavolet::outside_text
