// Text from elsewhere in a notification body: shown as text whatever it holds.
#include <gtest/gtest.h>

#include <string>

#include "core/notify/markup.hpp"

namespace tavolet {
namespace {

TEST(EscapeMarkup, LeavesOnlyTextThatServersShowAsIs) {
  const std::string replacement = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"sign-tool", "sign-tool"},
      {"<b>bold</b> & co", "&lt;b&gt;bold&lt;/b&gt; &amp; co"},
      {"&amp;", "&amp;amp;"},
      {"Zoë's phone", "Zoë's phone"},
      {"tab\there\nline", "tab" + replacement + "here" + replacement + "line"},
      {std::string("nul\0x", 5), "nul" + replacement + "x"},
      {"del\x7f", "del" + replacement},
      {"c1\xC2\x85", "c1" + replacement},                   // U+0085, a C1 control
      {"bad\xFFutf8", "bad" + replacement + "utf8"},         // not UTF-8
      {"cut\xE2\x82", "cut" + replacement + replacement},   // a sequence cut short
      {"overlong\xC0\xAF", "overlong" + replacement + replacement},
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
