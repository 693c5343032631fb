/*
 * Pins down how JSON text becomes typed records, generic values and compact output, down to the
 * exact wording of each refusal. Most tests feed a table of inputs to from_slice or parse_value
 * and compare the whole message, which is built from an optional path to the value, the fault, and
 * a line and column. Records are strict about types, ranges and repeated members but skip members
 * they don't know, and parse_value takes any shape. The last tests cover the writer and the UTF-8
 * check. Changing one word of a message or one step of column counting fails many rows at once.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/csc/records.hpp"
#include "core/json/json.hpp"
#include "core/sad/sad_token.hpp"
#include "core/store/paired_device.hpp"
#include "core/util/utf8.hpp"

namespace tavolet::json {
namespace {

// The category is compared separately because the message text doesn't contain it.
struct Case {
  std::string text;
  Category category;
  std::string message;
};

// Hands the message back so that the caller compares it. EXPECT is used since ASSERT can't return
// from a function with a result. If parsing succeeds, the empty string returned matches no row, so
// the caller's comparison fails as well.
std::string expect_fault(const Parsed<AuthorizeRequest>& r, Category category) {
  EXPECT_FALSE(r.has_value());
  if (r) return {};
  EXPECT_EQ(r.error().category, category) << r.error().message;
  return r.error().message;
}

TEST(JsonReader, AuthorizeRequestFaultsGiveMessagePathAndPosition) {
  // Columns count bytes from 1, and for a scalar of the wrong type they give its last byte: in the
  // first numeric case the 5 is byte 18. A list or object of the wrong type is refused before its
  // bracket is consumed, so the column is 17, one before the bracket. Empty input gives column 0.
  // The number 1e999 is out of range for numSignatures, but in the unknown member x it only has to
  // be well formed, so that row goes on to fail on the missing credentialID.
  const Case cases[] = {
      {"", Category::eof, "EOF while parsing a value at line 1 column 0"},
      {"   ", Category::eof, "EOF while parsing a value at line 1 column 3"},
      {"{}", Category::data, "missing field `credentialID` at line 1 column 2"},
      {R"({"credentialID": 5})", Category::data,
       "credentialID: invalid type: integer `5`, expected a string at line 1 column 18"},
      {R"({"credentialID": true})", Category::data,
       "credentialID: invalid type: boolean `true`, expected a string at line 1 column 21"},
      {R"({"credentialID": null})", Category::data,
       "credentialID: invalid type: null, expected a string at line 1 column 21"},
      {R"({"credentialID": []})", Category::data,
       "credentialID: invalid type: sequence, expected a string at line 1 column 17"},
      {R"({"credentialID": {}})", Category::data,
       "credentialID: invalid type: map, expected a string at line 1 column 17"},
      {R"({"credentialID": "a", "numSignatures": -1})", Category::data,
       "numSignatures: invalid value: integer `-1`, expected u32 at line 1 column 41"},
      {R"({"credentialID": "a", "numSignatures": 4294967296})", Category::data,
       "numSignatures: invalid value: integer `4294967296`, expected u32 at line 1 column 49"},
      {R"({"credentialID": "a", "numSignatures": 1.5})", Category::data,
       "numSignatures: invalid type: floating point `1.5`, expected u32 at line 1 column 42"},
      {R"({"credentialID": "a", "numSignatures": 1e3})", Category::data,
       "numSignatures: invalid type: floating point `1000.0`, expected u32 at line 1 column 42"},
      {R"({"credentialID": "a", "credentialID": "b"})", Category::data,
       "duplicate field `credentialID` at line 1 column 36"},
      {R"({"credentialID": "a", "description": "x"} x)", Category::syntax,
       "trailing characters at line 1 column 43"},
      {R"(["a"])", Category::data,
       "invalid length 1, expected struct AuthorizeRequest with 3 elements at line 1 column 5"},
      {R"(["a", null, null, 1])", Category::syntax, "trailing characters at line 1 column 19"},
      {R"([5, null, null])", Category::data, "[0]: invalid type: integer `5`, expected a string at line 1 column 2"},
      {R"("a")", Category::data, "invalid type: string \"a\", expected struct AuthorizeRequest at line 1 column 3"},
      {"42", Category::data, "invalid type: integer `42`, expected struct AuthorizeRequest at line 1 column 2"},
      {"{\n  \"credentialID\": \"a\",\n}", Category::syntax, "trailing comma at line 3 column 1"},
      {R"({"credentialID" "a"})", Category::syntax, "expected `:` at line 1 column 17"},
      {R"({"credentialID": "a" "x": 1})", Category::syntax, "expected `,` or `}` at line 1 column 22"},
      {R"({"credentialID": "a)", Category::eof, "credentialID: EOF while parsing a string at line 1 column 19"},
      {R"({"credentialID": "a")", Category::eof, "EOF while parsing an object at line 1 column 20"},
      {R"({"x": [1, 2)", Category::eof, "x: EOF while parsing a list at line 1 column 11"},
      {R"({"x": [1 2]})", Category::syntax, "x: expected `,` or `]` at line 1 column 10"},
      {R"({"x": tru})", Category::syntax, "x: expected ident at line 1 column 10"},
      {R"({"x": })", Category::syntax, "x: expected value at line 1 column 7"},
      {R"({"credentialID": "\q"})", Category::syntax, "credentialID: invalid escape at line 1 column 20"},
      {R"({"x": 01})", Category::syntax, "x: invalid number at line 1 column 8"},
      {R"({"x": -a})", Category::syntax, "x: invalid number at line 1 column 8"},
      {R"({"x": 1e999})", Category::data, "missing field `credentialID` at line 1 column 12"},
      {R"({"credentialID": "a", "numSignatures": 1e999})", Category::syntax,
       "numSignatures: number out of range at line 1 column 44"},
      {"{\"credentialID\": \"\xff\"}", Category::syntax,
       "credentialID: invalid unicode code point at line 1 column 20"},
      {"{\"credentialID\": \"a\x01\"}", Category::syntax,
       "credentialID: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 20"},
      // A raw control character in a string that is read points at itself (a line feed
      // starts the next line); in a skipped string the reader stops before it.
      {"{\"credentialID\":\"ab\nc\"}", Category::syntax,
       "credentialID: control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"{\"ab\tc\":1}", Category::syntax,
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 5"},
      {"{\"zz\":\"ab\tc\"}", Category::syntax,
       "zz: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
      {"{\"zz\":\"ab\nc\"}", Category::syntax,
       "zz: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
      {"{\"zz\":{\"ab\tc\":1}}", Category::syntax,
       "zz: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 10"},
      {"{\"zz\":[\"ab\tc\"]}", Category::syntax,
       "zz: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 10"},
      {"{\"zz\":[{\"y\":[\"\x1f\"]}]}", Category::syntax,
       "zz: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 14"},
      // Other faults of a skipped string keep their place.
      {R"({"zz":"\q"})", Category::syntax, "zz: invalid escape at line 1 column 9"},
      {R"({"zz":"\u12"})", Category::syntax, "zz: invalid escape at line 1 column 12"},
      {R"({"zz":"ab)", Category::eof, "zz: EOF while parsing a string at line 1 column 9"},
      {R"({5: 1})", Category::syntax, "key must be a string at line 1 column 2"},
      {R"({"credentialID": "\udc00"})", Category::syntax,
       "credentialID: lone leading surrogate in hex escape at line 1 column 24"},
      {R"({"credentialID": "\ud800x"})", Category::syntax,
       "credentialID: unexpected end of hex escape at line 1 column 25"},
      {R"({"credentialID": "\u12"})", Category::syntax, "credentialID: invalid escape at line 1 column 23"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The expected category goes in with the text, so one row can fail on the category, the
    // message or both.
    EXPECT_EQ(expect_fault(from_slice<AuthorizeRequest>(c.text), c.category), c.message);
  }
}

// A member's path starts at its colon: a fault in the member's name, or between the
// name and the colon, belongs to the enclosing value.
TEST(JsonReader, MemberPathStartsAtTheMembersColon) {
  // The path also stops at an unknown member. With x holding an object whose member a has no
  // value, the fault lies after a's own colon, yet the message says x and not x.a, because the
  // contents of x are skipped and not read into fields. For the cut-off credentialID rows, input
  // ending at byte 15 has no path, while input ending after the colon at byte 17 has one.
  const std::pair<std::string, std::string> cases[] = {
      // top level, before the colon
      {R"({"credentialID" "x"})", "expected `:` at line 1 column 17"},
      {R"({"credentialID")", "EOF while parsing an object at line 1 column 15"},
      {R"({"credent)", "EOF while parsing a string at line 1 column 9"},
      {R"({7: "x"})", "key must be a string at line 1 column 2"},
      // top level, at and after the start of the value
      {R"({"credentialID" :)", "credentialID: EOF while parsing a value at line 1 column 17"},
      {R"({"credentialID": })", "credentialID: expected value at line 1 column 18"},
      {R"({"credentialID": "x)", "credentialID: EOF while parsing a string at line 1 column 19"},
      // inside member x, whose value is an object
      {R"({"x": {"a" 1}})", "x: expected `:` at line 1 column 12"},
      {R"({"x": {"a)", "x: EOF while parsing a string at line 1 column 9"},
      {R"({"x": {5: 1}})", "x: key must be a string at line 1 column 8"},
      {R"({"x": {"a": })", "x: expected value at line 1 column 13"},
      // a member named "": its path is the empty name, so the prefix is ": " alone
      {R"({"credentialID":"a","" 0})", "expected `:` at line 1 column 24"},
      {R"({"":tru})", ": expected ident at line 1 column 8"},
      {R"({"credentialID":"a","":{"numSignatures"0}})", ": expected `:` at line 1 column 40"},
      {R"({"credentialID":"a","":[1,{"x"0}]})", ": expected `:` at line 1 column 31"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto parsed = from_slice<AuthorizeRequest>(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message, message);
  }
  // A record inside an array (the device file): the element's position is the path.
  auto devices = from_slice<std::vector<PairedDevice>>(R"([{"device_id" "x"}])");
  ASSERT_FALSE(devices);
  // The index is there because the element had begun, but device_id is not, because its colon
  // never came. A fault in a member's value gives both, as in [0].paired_at further down.
  EXPECT_EQ(devices.error().message, "[0]: expected `:` at line 1 column 15");
}

// A message quotes member names and string values as they came: what could act on a
// terminal or turn a line around is shown escaped, never passed on.
TEST(JsonReader, MessagesShowTheInputsNamesAndStringsAsOutsideText) {
  // Escapes in the input are decoded first and the resulting characters are then shown in the
  // braced form. The column still counts the raw input: in the first row the name takes 28 bytes
  // between its quotes, six for each escape, and the fault falls on byte 53. In a quoted string
  // value, the quote and the backslash are escaped too, so the value's end stays visible.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"credentialID":"a","\u001b]52;c;cm0gLXJm\u0007":tru})",
       "\\u{001B}]52;c;cm0gLXJm\\u{0007}: expected ident at line 1 column 53"},
      {R"({"credentialID":"a","\u001b[2J\u001b[H":{"x" 1}})",
       "\\u{001B}[2J\\u{001B}[H: expected `:` at line 1 column 46"},
      {R"({"credentialID":"a","x\u202egnp\u2028":[1,nul]})",
       "x\\u{202E}gnp\\u{2028}: expected ident at line 1 column 46"},
      {R"({"credentialID":"a","numSignatures":"3\u001b[31m\n\u200b\"\\"})",
       "numSignatures: invalid type: string \"3\\u{001B}[31m\\u{000A}\\u{200B}\\\"\\\\\", expected u32 at line 1 "
       "column 61"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto parsed = from_slice<AuthorizeRequest>(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message, message);
  }
}

TEST(JsonReader, AuthorizeRequestAcceptsBothFormsAndSkipsUnknownMembers) {
  // Space around the object is allowed, and the unknown member x is skipped however deep it goes,
  // including its surrogate pair. A null for an optional field leaves it unset, just as leaving
  // the member out does. The escape for é becomes the two UTF-8 bytes C3 A9.
  auto object = from_slice<AuthorizeRequest>(
      R"( {"x": {"deep": [1, {"y": null}], "s": "\ud83d\ude00"}, "description": null, "credentialID": "ph\u00e9\n"} )");
  ASSERT_TRUE(object) << object.error().message;
  EXPECT_EQ(object->credentialID, "ph\xc3\xa9\n");
  EXPECT_FALSE(object->numSignatures);
  EXPECT_FALSE(object->description);

  // In the array form values are matched by position, so the optional ones can't be left out and
  // must be given as null. The one-element array in the fault table is refused for its length.
  auto array = from_slice<AuthorizeRequest>(R"(["dev", null, null])");
  ASSERT_TRUE(array) << array.error().message;
  EXPECT_EQ(array->credentialID, "dev");

  auto full = from_slice<AuthorizeRequest>(R"({"credentialID":"d","numSignatures":4294967295,"description":"x"})");
  ASSERT_TRUE(full);
  // The largest u32. The fault table refuses 4294967296, one more.
  EXPECT_EQ(full->numSignatures, 4294967295u);
  EXPECT_EQ(full->description, "x");
}

TEST(JsonReader, SignHashRequestPathsNameArrayElements) {
  // An index appears only for a fault that belongs to an element. The 7 is element 1 and its
  // message says hash[1], whereas a trailing comma is the list's own fault, found at the closing
  // bracket in byte 43, and says just hash. A missing field is noticed only when the object
  // closes, so its column is that of the closing brace, here 40.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"credentialID":"a","SAD":"s","hash":["x",7],"hashAlgo":"h"})",
       "hash[1]: invalid type: integer `7`, expected a string at line 1 column 43"},
      {R"({"credentialID":"a","SAD":"s","hash":"x","hashAlgo":"h"})",
       "hash: invalid type: string \"x\", expected a sequence at line 1 column 40"},
      {R"({"credentialID":"a","SAD":"s","hash":[]})", "missing field `hashAlgo` at line 1 column 40"},
      {R"({"credentialID":"a","SAD":"s","hash":["x",],"hashAlgo":"h"})", "hash: trailing comma at line 1 column 43"},
      {R"(["a","s",[]])", "invalid length 3, expected struct SignHashRequest with 4 elements at line 1 column 12"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto r = from_slice<SignHashRequest>(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, message);
  }
  // Members may come in any order, and an empty hash list is accepted at this level. What the
  // reader requires is that the member is present.
  auto ok = from_slice<SignHashRequest>(R"({"hash":[],"hashAlgo":"2.16.840.1.101.3.4.2.1","SAD":"t","credentialID":"c"})");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->hash.empty());
}

TEST(JsonReader, NestingDeeperThan127LevelsIsRefused) {
  // The outer object counts as one level, so a depth of 127 means that object plus 126 brackets.
  // The brackets sit in an unknown member, which shows that skipped values count towards the limit
  // as well.
  auto nested = [](int depth) {
    return R"({"credentialID":"a","x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(from_slice<AuthorizeRequest>(nested(127)));
  auto deep = from_slice<AuthorizeRequest>(nested(128));
  ASSERT_FALSE(deep);
  // Only the phrase is looked for here; the exact position is checked on the bare array below.
  EXPECT_NE(deep.error().message.find("recursion limit exceeded"), std::string::npos);

  EXPECT_TRUE(parse_value(std::string(127, '[') + std::string(127, ']')));
  auto value = parse_value(std::string(128, '[') + std::string(128, ']'));
  ASSERT_FALSE(value);
  // The bracket that opens level 128 is itself the fault, hence column 128.
  EXPECT_EQ(value.error().message, "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, FixedLengthByteArraysAndWideIntegers) {
  std::string bytes32;
  // Gives 0, 8, 16 and so on up to 31 * 8 = 248, so all 32 values fit in a byte and each differs
  // from the others.
  for (int i = 0; i < 32; ++i) bytes32 += (i ? "," : "") + std::to_string(i * 8);
  auto token = from_slice<SadToken>(R"({"nonce":[)" + bytes32 + R"(],"device_id":"d","expires_at":18446744073709551615,"hmac":[)" + bytes32 + "]}");
  ASSERT_TRUE(token) << token.error().message;
  // The last element is checked because it shows that the array was filled to its end and in
  // order.
  EXPECT_EQ(token->nonce[31], 248);
  // The largest u64, which a reader going through a signed or floating-point number would not keep
  // exactly.
  EXPECT_EQ(token->expires_at, 18446744073709551615ull);

  auto short_nonce = from_slice<SadToken>(R"({"nonce":[1,2]})");
  ASSERT_FALSE(short_nonce);
  // A list that is too short is noticed at its closing bracket, byte 14. The other members are
  // missing too, but the reader stops at the first fault it meets.
  EXPECT_EQ(short_nonce.error().message, "nonce: invalid length 2, expected an array of length 32 at line 1 column 14");
  auto big_byte = from_slice<SadToken>(R"({"nonce":[256]})");
  ASSERT_FALSE(big_byte);
  // Here the element is at fault and not the length, so the path has the index and the column is
  // the last digit of 256, byte 13.
  EXPECT_EQ(big_byte.error().message, "nonce[0]: invalid value: integer `256`, expected u8 at line 1 column 13");

  auto devices = from_slice<std::vector<PairedDevice>>(
      R"([{"device_id":"p","pc_name":"d","windows_public_key_jwk":"{}","qes_cert_der":[48,3],"paired_at":-9223372036854775808,"note":[1]}])");
  ASSERT_TRUE(devices) << devices.error().message;
  // The lowest i64 is accepted although its digits without the sign would exceed the highest i64
  // by one. The same digits without the sign are refused below.
  EXPECT_EQ(devices->at(0).paired_at, INT64_MIN);
  // The member was absent from the input, so the optional field stays empty. The unknown member
  // note was skipped.
  EXPECT_FALSE(devices->at(0).last_unlock_at);
  auto overflow = from_slice<std::vector<PairedDevice>>(R"([{"paired_at":9223372036854775808}])");
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message,
            "[0].paired_at: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 33");
}

TEST(JsonReader, TextWithoutStorageIsAnEmptyBody) {
  // A default string_view has a null data pointer as well as zero length, unlike the empty literal
  // in the tables. Both must give the same message, so the reader may not rely on the pointer.
  auto record = from_slice<AuthorizeRequest>(std::string_view{});
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().message, "EOF while parsing a value at line 1 column 0");
  auto value = parse_value(std::string_view{});
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().message, "EOF while parsing a value at line 1 column 0");
}

TEST(JsonValue, ParsesAnyValueAndFindsTheLastRepeatedMember) {
  // The repeated signature is allowed here and the later value b wins, whereas a record refuses a
  // repeated field. A name that isn't there gives a null pointer, so a caller has to check before
  // using the result.
  auto v = parse_value(R"( {"status":"x","signature":"a","signature":"b","n":[1,-2,3.5,true,null]} )");
  ASSERT_TRUE(v) << v.error().message;
  ASSERT_NE(v->find("signature"), nullptr);
  EXPECT_EQ(v->find("signature")->string, "b");
  EXPECT_EQ(v->find("n")->array.size(), 5u);
  EXPECT_EQ(v->find("missing"), nullptr);

  // Input that ends too early is told apart from input that is wrong: nul and 1. are cut short and
  // give EOF, while 1.x has a wrong byte at column 3. A byte order mark isn't skipped and is
  // refused at column 1.
  const std::pair<std::string, std::string> faults[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1] [2]", "trailing characters at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[\"a\"", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"\xef\xbb\xbf[]", "expected value at line 1 column 1"},
  };
  for (const auto& [text, message] : faults) {
    SCOPED_TRACE(text);
    auto r = parse_value(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, message);
  }
}

TEST(JsonWriter, WritesCompactTextWithMinimalEscapes) {
  std::string out;
  // The writer appends to the string it was given, and each call returns something the next can be
  // chained to. The calls name no commas or colons; the writer places them. The integers are given
  // explicit 64-bit types so that the largest unsigned value isn't taken for -1.
  Writer w(out);
  w.begin_object()
      .key("a")
      .string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9")
      .key("n")
      .begin_array()
      .integer(uint64_t{18446744073709551615ull})
      .integer(int64_t{-1})
      .null()
      .boolean(true)
      .end_array()
      .key("e")
      .begin_object()
      .end_object()
      .end_object();
  // Only the quote, the backslash and control characters below 0x20 are escaped, by a short form
  // where JSON has one and otherwise as four hex digits. The slash, 0x7F and the UTF-8 bytes of é
  // pass through unchanged.
  EXPECT_EQ(out, "{\"a\":\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\",\"n\":[18446744073709551615,-1,null,true],\"e\":{}}");
}

TEST(Utf8, AcceptsWellFormedAndRefusesMalformedSequences) {
  // The last two sit on the edges of what is allowed: U+10FFFF is the highest code point, and
  // U+D7FF is the last one before the surrogates.
  for (std::string ok : {"", "abc", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf", "\xed\x9f\xbf"})
    EXPECT_TRUE(utf8::valid(ok)) << ok;
  // These cover a lone continuation byte, overlong forms, a surrogate, values above U+10FFFF,
  // bytes that can't start a sequence, and sequences cut short. The final case puts the cut one
  // after eight ASCII bytes, so a check that moves ahead over plain text must still look at what
  // follows.
  for (std::string bad : {"\x80", "\xc0\xaf", "\xc3", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80",
                          "\xff", "abcdefgh\xc3"})
    EXPECT_FALSE(utf8::valid(bad)) << bad;
}

}  // namespace
}  // namespace tavolet::json
