// The pairing code's parts: the computer's name, its percent-encoding, the text made
// fit to show, and a fresh code per pairing.
#include "core/pair/code.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>

#include "core/pair/computer_name.hpp"
#include "core/pair/text.hpp"
#include "core/util/base64.hpp"
#include "core/util/utf8.hpp"

namespace tavolet::pair {
namespace {

// Counts repetitions, not bytes: é twice is four bytes, which matters for the length limits below.
std::string repeat(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

TEST(PercentEncoding, KeepsOnlyUnreservedCharacters) {
  struct Case {
    std::string text, encoded;
  };
  // Encoding works byte by byte with uppercase hex, so ë, the bytes C3 AB, becomes %C3%AB. A space
  // becomes %20, never a plus sign. The case with a zero byte passes its length, or the string
  // would end before its first byte.
  const Case cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"Zoë's laptop", "Zo%C3%AB%27s%20laptop"},
      {":/?#[]@", "%3A%2F%3F%23%5B%5D%40"},
      {"!$&'()*+,;=", "%21%24%26%27%28%29%2A%2B%2C%3B%3D"},
      {"100%", "100%25"},
      {std::string("\x00\x7F\xFF", 3), "%00%7F%FF"},
      {"日本", "%E6%97%A5%E6%9C%AC"},
  };
  for (const auto& t : cases) EXPECT_EQ(percent_encode(t.text), t.encoded) << t.text;
}

TEST(ComputerName, PrettyHostnameAsSystemdWritesItElseTheHostName) {
  struct Case {
    const char* what;
    std::optional<std::string> machine_info;
    std::string host;
    std::string name;
  };
  // An empty optional means there is no machine-info text at all; that, a missing key and a blank
  // value all fall back to the host. In the boundary case the name is 1 + 40 * 2 = 81 bytes, and
  // 31 whole é after the a make 63, since a 32nd would need byte 65. In the last case the cut at
  // 64 would leave a space at the end, so 63 bytes remain.
  const Case cases[] = {
      {"no machine-info", std::nullopt, "desk-1", "desk-1"},
      {"not set", "CHASSIS=laptop\n", "desk-1", "desk-1"},
      {"set empty", "PRETTY_HOSTNAME=\n", "desk-1", "desk-1"},
      {"only spaces", "PRETTY_HOSTNAME=\"   \"\n", "desk-1", "desk-1"},
      {"double quotes", "PRETTY_HOSTNAME=\"Zoë's Laptop\"\n", "h", "Zoë's Laptop"},
      {"unquoted", "PRETTY_HOSTNAME=Laptop\n", "h", "Laptop"},
      {"no final line break", "PRETTY_HOSTNAME=Laptop", "h", "Laptop"},
      {"single quotes", "PRETTY_HOSTNAME='say \"hi\" \\ $x'\n", "h", "say \"hi\" \\ $x"},
      {"escapes in double quotes", R"(PRETTY_HOSTNAME="a \"b\" \\ \$c \`d\`")" "\n", "h", "a \"b\" \\ $c `d`"},
      {"another backslash in double quotes stays", R"(PRETTY_HOSTNAME="a\nb")" "\n", "h", "a\\nb"},
      {"a continued line in double quotes", "PRETTY_HOSTNAME=\"ab\\\ncd\"\n", "h", "abcd"},
      {"backslash in an unquoted value", R"(PRETTY_HOSTNAME=Zo\ ë)" "\n", "h", "Zo ë"},
      {"blanks around", "  PRETTY_HOSTNAME = Laptop  \t\n", "h", "Laptop"},
      {"parts joined", "PRETTY_HOSTNAME=\"a b\"'c d'\n", "h", "a bc d"},
      {"comments and other keys",
       "# PRETTY_HOSTNAME=no\n; PRETTY_HOSTNAME=no\nICON_NAME=computer\nPRETTY_HOSTNAME=yes\nDEPLOYMENT=x\n", "h", "yes"},
      {"the last assignment counts", "PRETTY_HOSTNAME=first\nPRETTY_HOSTNAME=second\n", "h", "second"},
      {"a key that only starts alike", "PRETTY_HOSTNAME_X=no\n", "h", "h"},
      {"control characters become spaces", "PRETTY_HOSTNAME=\"a\tb\x1b[1m\"\n", "h", "a b [1m"},
      {"bytes that are not UTF-8 go", "PRETTY_HOSTNAME=Zo\xFF\xC3\xAB\n", "h", "Zoë"},
      {"cut at 64 bytes", std::nullopt, std::string(70, 'h'), std::string(64, 'h')},
      {"cut at a character boundary", "PRETTY_HOSTNAME=a" + repeat("é", 40) + "\n", "h", "a" + repeat("é", 31)},
      {"no space left at the cut", "PRETTY_HOSTNAME=\"" + std::string(63, 'a') + " b\"\n", "h", std::string(63, 'a')},
  };
  for (const auto& t : cases) {
    EXPECT_EQ(computer_name_from(t.machine_info, t.host), t.name) << t.what;
  }
  // The real name depends on the machine running the test, so only its limits can be checked.
  const std::string mine = computer_name();
  EXPECT_LE(mine.size(), computer_name_max_bytes);
  EXPECT_TRUE(utf8::valid(mine));
}

TEST(OneLine, OutsideTextIsMadeSafeToShow) {
  struct Case {
    std::string text, shown;
  };
  // The C1 literal is split in two because a hex escape would otherwise take in the digits 31 as
  // well. In the last case the ellipsis needs 3 of the 256 bytes, which leaves 253, and 126
  // two-byte characters fill 252 of them.
  const Case cases[] = {
      {"plain", "plain"},
      {"  two\n\nlines \r\n", "two lines"},
      {"bell\a and escape\x1b[2J", "bell and escape [2J"},
      {"C1 \xC2\x9B" "31m", "C1 31m"},
      {"right-to-left \xE2\x80\xAE" "override\xE2\x81\xA6", "right-to-left override"},
      {"broken \xF0\x9F UTF-8", "broken UTF-8"},
      {repeat("é", 200), repeat("é", 126) + "…"},
  };
  for (const auto& t : cases) {
    const std::string shown = one_line(t.text, 256);
    EXPECT_EQ(shown, t.shown) << t.text;
    EXPECT_LE(shown.size(), 256u);
    EXPECT_TRUE(utf8::valid(shown));
  }
}

TEST(PairingCode, EachPairingHasItsOwnSecretTagAndText) {
  const std::string jwk = R"({"crv":"P-256","kty":"EC","x":"a","y":"b"})";
  const std::string widest = repeat("😀", 16);  // 64 bytes, all encoded
  auto first = new_code(jwk, widest);
  auto second = new_code(jwk, widest);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->secret, second->secret);
  EXPECT_NE(first->tag, second->tag);
  for (const auto* code : {&*first, &*second}) {
    std::smatch match;
    // The match holds iterators into the code's text, so that string must stay alive and unchanged
    // while the groups are read. Each 22-character group is 16 bytes in unpadded base64url.
    ASSERT_TRUE(std::regex_match(code->text, match,
                                 std::regex("tavolet://pair\\?v=2&s=([A-Za-z0-9_-]{22})&k=([A-Za-z0-9_-]{22})&n=(.*)")))
        << code->text;
    auto s = base64::decode_url(match[1].str());
    ASSERT_TRUE(s);
    // Passing both ends of both ranges makes a difference in length count as a mismatch too.
    EXPECT_TRUE(std::equal(s->begin(), s->end(), code->secret.begin(), code->secret.end()));
    EXPECT_EQ(match[3].str(), percent_encode(widest));
    EXPECT_EQ(code->tag, *advert_tag(code->secret));
    // The fixed parts and the two 22-character groups take 71 characters, and 64 name bytes at
    // three characters each take 192, which makes 263.
    EXPECT_LE(code->text.size(), 263u) << "the longest code";
  }
  // The secret comes before this point in the text, so everything from k onwards must be the same
  // in both codes.
  EXPECT_EQ(first->text.substr(first->text.find("&k=")), second->text.substr(second->text.find("&k=")))
      << "k depends on the desktop's key alone";
  // One added space changes the code, so the key's JSON text has to be byte for byte the same
  // wherever k is worked out.
  EXPECT_NE(make_code(first->secret, jwk + " ", widest)->text, first->text);
}

TEST(PairingCode, TextAndTagMatchTheirVectors) {
  // A fixed secret makes the result repeatable. The test above compares the tag with the same
  // function that the code could have used, so only literal values like these would reveal a
  // changed derivation.
  const Secret secret{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  auto code = make_code(secret, R"({"crv":"P-256","kty":"EC","x":"x","y":"y"})", "Zoë's PC");
  ASSERT_TRUE(code) << code.error().message;
  EXPECT_EQ(code->text, "tavolet://pair?v=2&s=AAECAwQFBgcICQoLDA0ODw&k=lTYYwPiOVLnEGn_2tedaJg&n=Zo%C3%AB%27s%20PC");
  EXPECT_EQ(code->tag, (AdvertTag{0xae, 0xe9, 0x56, 0x24, 0x6d, 0xd8, 0xae, 0xde}));
  EXPECT_EQ(code->secret, secret);
}

}  // namespace
}  // namespace tavolet::pair
