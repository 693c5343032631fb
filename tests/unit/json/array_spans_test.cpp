/*
 * Checks the function that finds where each element of a JSON array begins and ends in the text,
 * and the functions that measure well-formed UTF-8. Each test walks a table: a helper cuts the
 * spans back out of the input for comparison, while the refusals compare whole messages, position
 * included.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "core/util/utf8.hpp"

namespace tavolet::json {
namespace {

// The end offset is exclusive, so an element's length is end minus begin. A refusal is reported
// here and then yields an empty list, which by itself would look like the result for an empty
// array.
std::vector<std::string> elements(std::string_view text) {
  auto spans = array_element_spans(text);
  EXPECT_TRUE(spans) << text << ": " << spans.error().message;
  std::vector<std::string> out;
  if (spans)
    for (const Span& span : *spans) out.emplace_back(text.substr(span.begin, span.end - span.begin));
  return out;
}

TEST(ArrayElementSpans, CoverEachElementExactlyWithoutTheSpaceAroundIt) {
  struct Case {
    std::string text;
    std::vector<std::string> elements;
  };
  const Case cases[] = {
      {"[]", {}},
      {" [ \n ] \n", {}},
      {"[1]", {"1"}},
      {"[ {\"a\" : [1, \"]\"]} ,\t\"x,]\"\r\n, null,-2.5e3 ]", {"{\"a\" : [1, \"]\"]}", "\"x,]\"", "null", "-2.5e3"}},
      {"\n[\n  {\"s\":\"\\\"}\"},\n  [[]],\n  true\n]\n", {"{\"s\":\"\\\"}\"}", "[[]]", "true"}},
      {"[99999999999999999999999, {}]", {"99999999999999999999999", "{}"}},
  };
  for (const auto& c : cases) EXPECT_EQ(elements(c.text), c.elements) << c.text;
}

TEST(ArrayElementSpans, RefuseWhatIsNotOneArrayWithThePosition) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1] 2", "trailing characters at line 1 column 5"},
      {"[1,\n {\"a\" 1}]", "[1]: expected `:` at line 2 column 7"},
      {"[\"\\x\"]", "[0]: invalid escape at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto spans = array_element_spans(c.text);
    ASSERT_FALSE(spans) << c.text;
    EXPECT_EQ(spans.error().message, c.message) << c.text;
  }
}

TEST(Utf8Prefix, EndsAtTheFirstByteThatIsNotWellFormed) {
  struct Case {
    std::string bytes;
    std::size_t valid;
  };
  const Case cases[] = {
      {"", 0},
      {"plain ASCII text, longer than eight", 35},
      {"caf\xC3\xA9", 5},
      {"abcdefghij\xC3\x28", 10},
      {"\xE0\x80\x80", 0},           // overlong
      {"ok\xED\xA0\x80", 2},         // surrogate
      {"\xF0\x9F\x98\x80\xF4\x90\x80\x80", 4},  // U+1F600, then above U+10FFFF
      {"trail\xE2\x82", 5},          // cut short
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::valid_prefix(c.bytes), c.valid) << c.bytes;
    // The whole text is valid exactly when its valid prefix reaches the end.
    EXPECT_EQ(utf8::valid(c.bytes), c.valid == c.bytes.size()) << c.bytes;
  }
}

}  // namespace
}  // namespace tavolet::json
