/*
 * Cleans outside text one UTF-8 character at a time. one_line first drops invalid bytes, because
 * each_character and decode rely on well-formed input, then collapses gaps and cuts to the limit;
 * shown_line adds escaping around it.
 */
#include "core/pair/text.hpp"

#include "core/util/outside_text.hpp"
#include "core/util/utf8.hpp"

namespace tavolet::pair {
namespace {

// Length in bytes of the well-formed character that starts with `lead`.
std::size_t char_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// Joins the payload bits of one whole character: C3 A9 gives 0x03 << 6 | 0x29, which is U+00E9.
char32_t decode(std::string_view c) {
  const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(c[i])); };
  switch (c.size()) {
    case 1: return byte(0);
    case 2: return (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F);
    case 3: return (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
    default: return (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F);
  }
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool reorders_text(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Calls visit(character bytes) for each character of valid UTF-8 text.
template <class Visit>
void each_character(std::string_view utf8, Visit&& visit) {
  for (std::size_t i = 0; i < utf8.size();) {
    std::size_t n = char_length(static_cast<unsigned char>(utf8[i]));
    visit(utf8.substr(i, n));
    i += n;
  }
}

}  // namespace

bool has_control_character(std::string_view utf8) {
  bool found = false;
  each_character(utf8, [&](std::string_view c) { found = found || is_control(decode(c)); });
  return found;
}

std::string_view cut_at_character(std::string_view utf8, std::size_t max_bytes) {
  if (utf8.size() <= max_bytes) return utf8;
  // The text is longer than max_bytes here, so utf8[end] exists. Stepping back over continuation
  // bytes keeps characters whole: 61 C3 A9 cut at 2 moves from A9 to C3 and keeps only 61.
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) --end;
  return utf8.substr(0, end);
}

std::string one_line(std::string_view text, std::size_t max_bytes) {
  std::string valid;
  while (!text.empty()) {
    std::size_t good = utf8::valid_prefix(text);
    valid.append(text.substr(0, good));
    // Skips the offending byte along with the good prefix, so the loop advances even when that
    // prefix is empty.
    text.remove_prefix(good == text.size() ? good : good + 1);
  }
  std::string out;
  bool gap = false;
  each_character(valid, [&](std::string_view c) {
    char32_t code = decode(c);
    if (is_control(code) || reorders_text(code) || code == U' ') {
      gap = true;
      return;
    }
    // A gap is written only once another character follows, which leaves no space at either end.
    if (gap && !out.empty()) out.push_back(' ');
    gap = false;
    out.append(c);
  });
  if (out.size() <= max_bytes) return out;
  constexpr std::string_view ellipsis = "…";
  // The ellipsis takes 3 bytes of the limit: with max_bytes 10, at most 7 bytes of text stay.
  std::string cut(cut_at_character(out, max_bytes > ellipsis.size() ? max_bytes - ellipsis.size() : 0));
  while (!cut.empty() && cut.back() == ' ') cut.pop_back();
  return cut + std::string(ellipsis);
}

std::string shown_line(std::string_view text, std::size_t max_bytes) {
  // Emptiness is judged before escaping, since an escaped control character would count as visible
  // text.
  if (one_line(text, max_bytes).empty()) return "";
  // The second pass collapses spaces in the escaped text and applies the limit to its final form.
  return one_line(outside_text::shown(text, max_bytes), max_bytes);
}

}  // namespace tavolet::pair
