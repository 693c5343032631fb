#pragma once
// Text that comes from outside (the phone, the system's host name) made fit to store
// and to show: valid UTF-8 with no control characters, cut at a character boundary.
#include <cstddef>
#include <string>
#include <string_view>

namespace tavolet::pair {

// Whether the text holds a control character: U+0000 to U+001F, U+007F or U+0080 to
// U+009F. The text must be valid UTF-8.
bool has_control_character(std::string_view utf8);

// The longest start of the text of at most `max_bytes` bytes that ends at a character
// boundary. The text must be valid UTF-8.
std::string_view cut_at_character(std::string_view utf8, std::size_t max_bytes);

// Text fit for one line on a screen or in a terminal: bytes that are not UTF-8 are
// dropped; each run of spaces, control characters and characters that reorder text
// (bidirectional marks, embeddings, overrides and isolates) becomes one space, none
// at either end; at most `max_bytes` bytes are kept, "…" ending a cut text.
std::string one_line(std::string_view text, std::size_t max_bytes);

// A phone's text (a name, a refusal) for one line on a screen, in a terminal or a log:
// what must not act escaped (outside_text::shown), spaces collapsed, at most
// `max_bytes`; empty when it holds nothing but spaces, control and reordering characters.
std::string shown_line(std::string_view text, std::size_t max_bytes);

}  // namespace tavolet::pair
