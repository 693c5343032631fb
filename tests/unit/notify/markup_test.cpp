// Text from elsewhere in a notification body: shown as text whatever it holds.
#include <gtest/gtest.h>

#include <string>

#include "core/notify/markup.hpp"

namespace tavolet {
namespace {

TEST(EscapeMarkup, LeavesOnlyTextThatServersShowAsIs) {
  const std::pair<std::string, std::string> cases[] = {
      {"sign-tool", "sign-tool"},
      {"<b>bold</b> & co", "&lt;b&gt;bold&lt;/b&gt; &amp; co"},
      {"&amp;", "&amp;amp;"},
      {"Zoë's phone", "Zoë's phone"},
      {"tab\there\nline", "tab\\u{0009}here\\u{000A}line"},
      {std::string("nul\0x", 5), "nul\\u{0000}x"},
      {"del\x7f", "del\\u{007F}"},
      {"c1\xC2\x85", "c1\\u{0085}"},                          // a C1 control
      {"\xE2\x80\xAE<i>gnp.exe", "\\u{202E}&lt;i&gt;gnp.exe"},  // a right-to-left override
      {"zero\xE2\x80\x8Bwidth", "zero\\u{200B}width"},
      {"bad\xFFutf8", "bad\\xFFutf8"},                        // not UTF-8
      {"cut\xE2\x82", "cut\\xE2\\x82"},                       // a sequence cut short
      {"\xF0\x9F\x98\x80 emoji", "\xF0\x9F\x98\x80 emoji"},
      {"\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"},  // right to left stays
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(notify::escape_markup(text), expected);
  }
}

}  // namespace
}  // namespace tavolet
