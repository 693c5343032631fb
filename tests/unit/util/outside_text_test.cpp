// Text from outside as it may be shown: what could act or hide is escaped, the rest
// (any script, emoji, markup, backslashes) stays as written.
#include "core/util/outside_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavolet::outside_text {
namespace {

// The texts are std::string rather than const char* so that a case can hold a NUL byte, which the
// "NUL and DEL" row does by passing its length of 4.
struct Case {
  const char* what;
  std::string text;
  std::string shown;
};

const Case cases[] = {
    {"plain ASCII", "Alice's Pixel 8 (work)", "Alice's Pixel 8 (work)"},
    {"markup stays text", "<font size=7>Huge</font> & <b>bold-id</b>", "<font size=7>Huge</font> & <b>bold-id</b>"},
    {"other scripts and emoji", "Zoë Σ \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xF0\x9F\x98\x80", "Zoë Σ \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xF0\x9F\x98\x80"},
    {"a backslash", "C:\\phones\\u{41}", "C:\\phones\\u{41}"},
    {"clear screen", "\x1b[2J\x1b[Hx", "\\u{001B}[2J\\u{001B}[Hx"},
    {"clipboard write (OSC 52)", "\x1b]52;c;cm0gLXJmIH4=\x07", "\\u{001B}]52;c;cm0gLXJmIH4=\\u{0007}"},
    {"line ends and tab", "a\nb\r\tc", "a\\u{000A}b\\u{000D}\\u{0009}c"},
    {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\u{0000}b\\u{007F}"},
    {"C1: CSI and NEL", "a\xC2\x9B" "2Jb\xC2\x85", "a\\u{009B}2Jb\\u{0085}"},
    {"right-to-left override", "Invoice \xE2\x80\xAEgpj.exe", "Invoice \\u{202E}gpj.exe"},
    {"isolates and marks", "\xE2\x81\xA6x\xE2\x81\xA9\xE2\x80\x8F\xD8\x9C", "\\u{2066}x\\u{2069}\\u{200F}\\u{061C}"},
    {"zero-width characters", "pay\xE2\x80\x8Bpal\xE2\x80\x8D\xEF\xBB\xBF\xE2\x81\xA0\xC2\xAD",
     "pay\\u{200B}pal\\u{200D}\\u{FEFF}\\u{2060}\\u{00AD}"},
    {"line and paragraph separators", "one\xE2\x80\xA8two\xE2\x80\xA9", "one\\u{2028}two\\u{2029}"},
    {"tag characters", "a\xF3\xA0\x81\x81", "a\\u{E0041}"},
    {"bytes that are not UTF-8", "a\xFF\xC3(\xE2\x82", "a\\xFF\\xC3(\\xE2\\x82"},
    {"overlong and surrogate forms", "\xC0\xAF\xED\xA0\x80", "\\xC0\\xAF\\xED\\xA0\\x80"},
};

TEST(OutsideText, EscapesWhatCouldActOrHideAndKeepsTheRest) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shown(c.text), c.shown);
    // This holds because backslashes are left as written; escaping them would make a text grow
    // each time it is shown.
    EXPECT_EQ(shown(c.shown), c.shown) << "showing a shown text changes nothing";
  }
}

TEST(OutsideText, CutTextKeepsWholeCharactersAndEscapesAndEndsInAnEllipsis) {
  const struct {
    std::string text;
    std::size_t max;
    std::string shown;
  } cuts[] = {
      {"short", 5, "short"},
      {"longer text", 8, "longe…"},                      // 5 bytes and the ellipsis' 3
      {"ab\x1b[2Jxyz", 13, "ab\\u{001B}…"},              // the escape whole, or not at all
      {"ab\x1b[2Jxyz", 12, "ab…"},
      {"zoë zoë", 6, "zo…"},                             // never half of a character
      {"abcdef", 2, ""},                                 // no room for the ellipsis
  };
  for (const auto& c : cuts) {
    SCOPED_TRACE(c.text + " to " + std::to_string(c.max));
    const std::string cut = shown(c.text, c.max);
    EXPECT_EQ(cut, c.shown);
    EXPECT_LE(cut.size(), c.max);
  }
}

TEST(OutsideText, WalksCharactersAndStrayBytesInOrder) {
  std::vector<std::pair<std::string, long>> seen;
  each_character("a\xC3\xA9\xFF\xE2\x80\xAE", [&](std::string_view bytes, char32_t c) {
    // An undecodable byte arrives as char32_t(-1). That type is unsigned, so a plain cast to a
    // 64-bit long would give 4294967295 instead of -1.
    seen.emplace_back(std::string(bytes), c == char32_t(-1) ? -1L : static_cast<long>(c));
  });
  const std::vector<std::pair<std::string, long>> expected = {
      {"a", 'a'}, {"\xC3\xA9", 0xE9}, {"\xFF", -1}, {"\xE2\x80\xAE", 0x202E}};
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(escaped(0x202E));
  EXPECT_FALSE(escaped(0xE9));
}

}  // namespace
}  // namespace tavolet::outside_text
