/*
 * Reads JSON in one forward pass over a text it does not own and turns the first fault into a
 * message with member path, line and column. The readers skip whitespace, choose by the byte at
 * the cursor and return false on a fault, which waits in the Deserializer until take_error(). For
 * the message to be right, trigger() must run while the failing member is still on the path, and
 * fix_position() before the cursor moves on. parse_value() builds a generic tree through
 * read_any(), which skips values instead when given no target.
 */
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/json/json.hpp"
#include "core/util/outside_text.hpp"
#include "core/util/utf8.hpp"

namespace tavolet::json::detail {
namespace {

// With no default label, compilers can warn when a new Code has no text here.
std::string_view code_text(Code code) {
  switch (code) {
    case Code::eof_list: return "EOF while parsing a list";
    case Code::eof_object: return "EOF while parsing an object";
    case Code::eof_string: return "EOF while parsing a string";
    case Code::eof_value: return "EOF while parsing a value";
    case Code::expected_colon: return "expected `:`";
    case Code::expected_list_comma_or_end: return "expected `,` or `]`";
    case Code::expected_object_comma_or_end: return "expected `,` or `}`";
    case Code::expected_ident: return "expected ident";
    case Code::expected_value: return "expected value";
    case Code::expected_double_quote: return "expected `\"`";
    case Code::invalid_escape: return "invalid escape";
    case Code::invalid_number: return "invalid number";
    case Code::number_out_of_range: return "number out of range";
    case Code::invalid_unicode: return "invalid unicode code point";
    case Code::control_character: return "control character (\\u0000-\\u001F) found while parsing a string";
    case Code::key_must_be_string: return "key must be a string";
    case Code::lone_leading_surrogate: return "lone leading surrogate in hex escape";
    case Code::trailing_comma: return "trailing comma";
    case Code::trailing_characters: return "trailing characters";
    case Code::unexpected_end_of_hex_escape: return "unexpected end of hex escape";
    case Code::recursion_limit: return "recursion limit exceeded";
  }
  return "invalid JSON";
}

// Keeps text that ends too early apart from malformed text. A new end-of-text code must be listed
// here, or it counts as a syntax fault.
Category code_category(Code code) {
  switch (code) {
    case Code::eof_list:
    case Code::eof_object:
    case Code::eof_string:
    case Code::eof_value: return Category::eof;
    default: return Category::syntax;
  }
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects a code point of at most 0x10FFFF that is no surrogate, which parse_escape() ensures.
// U+20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Bytes that end a run of plain string content: quote, backslash, controls.
struct StopTable {
  // Bytes from 0x80 up are not stops, so UTF-8 sequences pass through the scan as plain content;
  // parse_str() validates them at the end.
  bool stop[256]{};
  constexpr StopTable() {
    for (int c = 0; c < 0x20; ++c) stop[c] = true;
    stop[static_cast<unsigned char>('"')] = true;
    stop[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr StopTable stop_table;

// A string value as it appears in "invalid type" messages: quoted, the quotation marks
// and backslashes in it escaped, and shown as outside text.
std::string describe_string(std::string_view s) {
  std::string quoted;
  for (char c : s) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return "string \"" + outside_text::shown(quoted) + "\"";
}

}  // namespace

int Deserializer::parse_whitespace() {
  while (index_ < text_.size()) {
    char c = text_[index_];
    // The byte is returned as unsigned, so 0xFF comes out as 255 and cannot be confused with the
    // -1 for the end.
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++index_;
  }
  return -1;
}

// The result is always false, so a reader can record a fault and fail in one return statement.
bool Deserializer::fault(Category category, std::string message, size_t offset, bool placed) {
  if (!fault_) fault_ = Fault{category, std::move(message), offset, placed};
  return false;
}

bool Deserializer::error(Code code) {
  return fault(code_category(code), std::string(code_text(code)), index_, true);
}

bool Deserializer::peek_error(Code code) {
  // Adding one makes the column name the byte at the cursor: in `[1 2]` the missing comma is
  // noticed at offset 3 and reported as column 4. The cap keeps a fault at the end of the text
  // from pointing past it.
  return fault(code_category(code), std::string(code_text(code)), std::min(text_.size(), index_ + 1), true);
}

bool Deserializer::data(std::string message) { return fault(Category::data, std::move(message), 0, false); }

// The innermost reader to call this decides the position; for the readers around it the fault is
// already placed and the call does nothing.
void Deserializer::fix_position() {
  if (fault_ && !fault_->placed) {
    fault_->offset = index_;
    fault_->placed = true;
  }
}

// Freezes the member path for the message. The first call wins, so it has to come before the pop()
// of the failing member; outer readers then call it without effect. The segments key `items`,
// index 2 and key `id` give the prefix `items[2].id: `.
void Deserializer::trigger() {
  if (fault_prefix_) return;
  std::string prefix;
  bool first = true;
  for (auto& s : chain_) {
    if (s.kind == Segment::Kind::index) {
      prefix += '[';
      prefix += std::to_string(s.index);
      prefix += ']';
    } else {
      if (!first) prefix += '.';
      prefix += outside_text::shown(s.key);
    }
    first = false;
  }
  // A member named "" still has a path: the prefix is then ": " alone.
  if (!chain_.empty()) prefix += ": ";
  fault_prefix_ = std::move(prefix);
}

ParseError Deserializer::take_error() {
  // The fallback covers a caller that asks for an error when no fault was recorded.
  Fault f = fault_.value_or(Fault{Category::syntax, "invalid JSON", index_, true});
  if (!f.placed) f.offset = index_;
  size_t offset = std::min(f.offset, text_.size());
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::string message = fault_prefix_.value_or("");
  message += f.message;
  message += " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
  return ParseError{f.category, std::move(message)};
}

// Bounds the recursion of the readers, and so their use of the stack. Starting from 128, 127
// levels can be open at once and the next one fails. The count is restored on failure, so a caller
// must call leave() only after a successful enter().
bool Deserializer::enter() {
  if (--remaining_depth_ == 0) {
    ++remaining_depth_;
    return peek_error(Code::recursion_limit);
  }
  return true;
}

bool Deserializer::decode_hex_escape(uint16_t& out) {
  if (index_ + 4 > text_.size()) {
    // Moving to the end makes the fault point at the end of the text, where the missing digits
    // would have been.
    index_ = text_.size();
    return error(Code::eof_string);
  }
  uint16_t n = 0;
  for (int k = 0; k < 4; ++k) {
    int v = hex_value(static_cast<unsigned char>(text_[index_]));
    ++index_;
    if (v < 0) return error(Code::invalid_escape);
    // Each digit shifts the earlier ones up by four bits, so `00e9` ends as 0x00E9.
    n = static_cast<uint16_t>((n << 4) | v);
  }
  out = n;
  return true;
}

// Expects the cursor just after the backslash and appends the decoded character to what `out`
// already holds.
bool Deserializer::parse_escape(std::string& out) {
  int c = peek();
  if (c < 0) return error(Code::eof_string);
  ++index_;
  switch (c) {
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': break;
    default: return error(Code::invalid_escape);
  }
  uint16_t n1;
  if (!decode_hex_escape(n1)) return false;
  // The range 0xDC00 to 0xDFFF is only valid as the second half of a pair, so it cannot start one.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return error(Code::lone_leading_surrogate);
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    append_utf8(out, n1);
    return true;
  }
  for (char expected : {'\\', 'u'}) {
    int next = peek();
    if (next < 0) return error(Code::eof_string);
    ++index_;
    if (next != expected) return error(Code::unexpected_end_of_hex_escape);
  }
  uint16_t n2;
  if (!decode_hex_escape(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return error(Code::lone_leading_surrogate);
  append_utf8(out, ((static_cast<uint32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return true;
}

// Checks less than parse_escape(): the four hex digits must be there, but surrogates need not pair
// up. A lone surrogate therefore passes in a skipped string and fails in one that is read.
bool Deserializer::ignore_escape() {
  int c = peek();
  if (c < 0) return error(Code::eof_string);
  ++index_;
  switch (c) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return true;
    case 'u': {
      uint16_t ignored;
      return decode_hex_escape(ignored);
    }
    default: return error(Code::invalid_escape);
  }
}

bool Deserializer::parse_str(std::string& out) {
  out.clear();
  // Marks the first byte not yet copied. Plain runs are appended in one piece when a quote or
  // backslash ends them, and the mark moves past each escape.
  size_t start = index_;
  const size_t size = text_.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
  while (true) {
    while (index_ < size && !stop_table.stop[bytes[index_]]) ++index_;
    if (index_ == size) return error(Code::eof_string);
    unsigned char c = bytes[index_];
    if (c == '"') {
      out.append(text_.data() + start, index_ - start);
      ++index_;
      // Validity is checked on the finished string, so the fault is placed after the closing quote
      // and not at the offending bytes.
      if (!utf8::valid(out)) return error(Code::invalid_unicode);
      return true;
    }
    if (c == '\\') {
      out.append(text_.data() + start, index_ - start);
      ++index_;
      if (!parse_escape(out)) return false;
      start = index_;
      continue;
    }
    // Consumed first, so that the reported column is that of the control character itself.
    ++index_;
    return error(Code::control_character);
  }
}

// Finds the closing quote without decoding. It does not check for valid UTF-8, so a skipped string
// may hold bytes that parse_str() would reject.
bool Deserializer::ignore_str() {
  const size_t size = text_.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
  while (true) {
    while (index_ < size && !stop_table.stop[bytes[index_]]) ++index_;
    if (index_ == size) return error(Code::eof_string);
    unsigned char c = bytes[index_];
    // A skipped string stops before a raw control character, not after it.
    if (c < 0x20) return error(Code::control_character);
    ++index_;
    if (c == '"') return true;
    if (!ignore_escape()) return false;
  }
}

// The caller has already consumed the first letter. What follows the word is not looked at: in
// `nullx` the `x` is left for the next reader to reject.
bool Deserializer::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    int c = peek();
    if (c < 0) return error(Code::eof_value);
    ++index_;
    if (c != static_cast<unsigned char>(expected)) return error(Code::expected_ident);
  }
  return true;
}

// Scans the JSON grammar first and converts afterwards. A non-negative integer that fits becomes
// u64 and a negative one i64; fractions, exponents, integers too large for those and `-0` become
// f64.
bool Deserializer::parse_number(bool positive, Number& out) {
  // Steps back over the minus sign the caller consumed, so that the floating-point conversion
  // below sees it.
  const size_t begin = index_ - (positive ? 0 : 1);
  int c = peek();
  if (c < 0) return error(Code::eof_value);
  ++index_;
  bool fraction_or_exponent = false;
  if (c == '0') {
    // A leading zero must stand alone: `01` is rejected, while `0`, `0.5` and `0e1` go on.
    if (is_digit(peek())) return peek_error(Code::invalid_number);
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek())) ++index_;
  } else {
    return error(Code::invalid_number);
  }
  if (peek() == '.') {
    fraction_or_exponent = true;
    ++index_;
    if (!is_digit(peek())) return peek_error(peek() < 0 ? Code::eof_value : Code::invalid_number);
    while (is_digit(peek())) ++index_;
  }
  if (peek() == 'e' || peek() == 'E') {
    fraction_or_exponent = true;
    ++index_;
    if (peek() == '+' || peek() == '-') ++index_;
    int d = peek();
    if (d < 0) return error(Code::eof_value);
    ++index_;
    if (!is_digit(d)) return error(Code::invalid_number);
    while (is_digit(peek())) ++index_;
  }
  std::string_view digits = text_.substr(begin, index_ - begin);
  if (!fraction_or_exponent) {
    std::string_view magnitude = positive ? digits : digits.substr(1);
    uint64_t u = 0;
    auto [p, ec] = std::from_chars(magnitude.data(), magnitude.data() + magnitude.size(), u);
    // An integer that overflows 64 bits is not a fault; it falls through to the conversion to
    // double, as 18446744073709551616 does.
    if (ec == std::errc() && p == magnitude.data() + magnitude.size()) {
      if (positive) {
        out = Number{Number::Kind::u64, u, 0, 0};
        return true;
      }
      // The bound is 2^63, one more than the largest int64_t, so that -9223372036854775808 still
      // fits; the unsigned subtraction from 0 avoids signed overflow there. Zero is left out
      // because an integer would lose the sign of `-0`.
      if (u != 0 && u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
        out = Number{Number::Kind::i64, 0, static_cast<int64_t>(0 - u), 0};
        return true;
      }
    }
  }
  double f = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), f);
  if (ec == std::errc::result_out_of_range) {
    f = std::strtod(std::string(digits).c_str(), nullptr);  // tells underflow from overflow
    // Only overflow is a fault: `1e400` becomes infinite and is rejected, while `1e-400`
    // underflows and is accepted.
    if (std::isinf(f)) return error(Code::number_out_of_range);
  } else if (ec != std::errc() || std::isinf(f)) {
    return error(Code::number_out_of_range);
  }
  out = Number{Number::Kind::f64, 0, 0, f};
  return true;
}

std::string Deserializer::describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::u64: return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::i64: return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::f64: break;
  }
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, n.f);
  std::string text(buf, ec == std::errc() ? p : buf);
  // Adjusts the shortest form that to_chars() writes: `1e+20` becomes `1e20`. The next step turns
  // a bare `3` into `3.0`, so that a double never reads like an integer.
  if (auto plus = text.find("e+"); plus != std::string::npos) text.erase(plus + 1, 1);
  if (text.find_first_of(".eni") == std::string::npos) text += ".0";
  return "floating point `" + text + "`";
}

bool Deserializer::ignore_value() { return read_any(nullptr); }

// One routine both builds and skips, so the two cannot disagree about nesting and separators.
// `out` must be a fresh Value, since elements and members are appended without clearing it. No
// member path is recorded for what lies inside the value.
bool Deserializer::read_any(Value* out) {
  int c = parse_whitespace();
  if (c < 0) return peek_error(Code::eof_value);
  bool ok = true;
  switch (c) {
    case 'n':
      eat();
      ok = parse_ident("ull");
      if (out) out->kind = Value::Kind::null;
      break;
    case 't':
    case 'f':
      eat();
      ok = parse_ident(c == 't' ? "rue" : "alse");
      if (out) {
        out->kind = Value::Kind::boolean;
        out->boolean = c == 't';
      }
      break;
    case '"':
      eat();
      if (out) {
        out->kind = Value::Kind::string;
        ok = parse_str(out->string);
      } else {
        ok = ignore_str();
      }
      break;
    case '[': {
      if (!enter()) return false;
      eat();
      if (out) out->kind = Value::Kind::array;
      bool first = true;
      while (ok && has_next_element(first)) {
        if (out) {
          // The element is created in its parent and filled in place. The reference stays valid
          // during the recursion, which appends only to containers further down.
          out->array.emplace_back();
          ok = read_any(&out->array.back());
        } else {
          ok = read_any(nullptr);
        }
      }
      leave();
      // The check of failed() is needed although end_seq() succeeds: in `[1,]` the trailing comma
      // is a fault, but the cursor is then at the bracket, which end_seq() accepts.
      ok = end_seq() && ok && !failed();
      break;
    }
    case '{': {
      if (!enter()) return false;
      eat();
      if (out) out->kind = Value::Kind::object;
      bool first = true;
      std::string key;
      while (ok && next_key(first, out ? &key : nullptr)) {
        if (!parse_object_colon()) {
          ok = false;
        } else if (out) {
          // Members are kept in text order, duplicates included. The moved-from key can be reused
          // because parse_str() clears it first.
          out->object.emplace_back(std::move(key), Value{});
          ok = read_any(&out->object.back().second);
        } else {
          ok = read_any(nullptr);
        }
      }
      leave();
      ok = end_map() && ok && !failed();
      break;
    }
    default:
      if (c == '-' || is_digit(c)) {
        size_t begin = index_;
        if (c == '-') eat();
        Number n;
        ok = parse_number(c != '-', n);
        // parse_number() reports this fault only after consuming the whole number, so the cursor
        // is already where reading must resume. Clearing the fault is right only because readers
        // stop at the first one, so no earlier fault can be pending here.
        if (!ok && !out && fault_->message == code_text(Code::number_out_of_range)) {
          fault_.reset();  // a skipped number may be of any magnitude
          ok = true;
        }
        if (ok && out) {
          out->kind = Value::Kind::number;
          out->number = n.kind == Number::Kind::u64   ? static_cast<double>(n.u)
                        : n.kind == Number::Kind::i64 ? static_cast<double>(n.i)
                                                      : n.f;
          // The original spelling is kept because the double may be rounded: 9007199254740993 is
          // stored as 9007199254740992, but the string still has the exact digits.
          out->string.assign(text_.substr(begin, index_ - begin));
        }
        break;
      }
      return peek_error(Code::expected_value);
  }
  if (!ok) fix_position();
  return ok;
}

// Scalars are consumed to describe them, so a malformed one reports its own syntax fault instead
// of a type mismatch. Arrays and objects are only named, with the cursor left at the opening
// bracket. Reading a string from `12` gives "invalid type: integer `12`, expected a string".
bool Deserializer::invalid_type(std::string_view expecting) {
  int c = parse_whitespace();
  std::string found;
  switch (c) {
    case 'n': eat(); if (!parse_ident("ull")) return false; found = "null"; break;
    case 't': eat(); if (!parse_ident("rue")) return false; found = "boolean `true`"; break;
    case 'f': eat(); if (!parse_ident("alse")) return false; found = "boolean `false`"; break;
    case '"': {
      eat();
      std::string s;
      if (!parse_str(s)) return false;
      found = describe_string(s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (c == '-' || is_digit(c)) {
        if (c == '-') eat();
        Number n;
        if (!parse_number(c != '-', n)) return false;
        found = describe_number(n);
        break;
      }
      return peek_error(Code::expected_value);
  }
  return data("invalid type: " + found + ", expected " + std::string(expecting));
}

// Closes a sequence whose reader may have stopped before the bracket. A two-element array read
// from `[1,2,3]` finds the comma here and reports trailing characters, while `[1,2,]` reports a
// trailing comma. After an earlier fault the new one is dropped.
bool Deserializer::end_seq() {
  int c = parse_whitespace();
  if (c == ']') {
    eat();
    return true;
  }
  if (c == ',') {
    eat();
    return peek_error(parse_whitespace() == ']' ? Code::trailing_comma : Code::trailing_characters);
  }
  return peek_error(c < 0 ? Code::eof_list : Code::trailing_characters);
}

bool Deserializer::end_map() {
  int c = parse_whitespace();
  if (c == '}') {
    eat();
    return true;
  }
  if (c == ',') return peek_error(Code::trailing_comma);
  return peek_error(c < 0 ? Code::eof_object : Code::trailing_characters);
}

// Only whitespace may follow the top-level value, so `1 2` fails here.
bool Deserializer::end() {
  if (failed()) return false;
  return parse_whitespace() < 0 || peek_error(Code::trailing_characters);
}

// Leaves the closing bracket for end_seq(). Since false means either the end or a fault, callers
// tell them apart with failed(). On true the cursor is at the first byte of the element.
bool Deserializer::has_next_element(bool& first) {
  int c = parse_whitespace();
  if (c < 0) return peek_error(Code::eof_list);
  if (c == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') return peek_error(Code::expected_list_comma_or_end);
  eat();
  int next = parse_whitespace();
  if (next == ']') return peek_error(Code::trailing_comma);
  if (next < 0) return peek_error(Code::eof_value);
  return true;
}

bool Deserializer::next_key(bool& first, std::string* key) {
  int c = parse_whitespace();
  if (c == '}') return false;
  if (c < 0) return peek_error(Code::eof_object);
  // A comma counts as a separator only after a member. In `{,` it falls to the next branch and is
  // then rejected as something other than a string key.
  if (c == ',' && !first) {
    eat();
    c = parse_whitespace();
  } else if (first) {
    first = false;
  } else {
    return peek_error(Code::expected_object_comma_or_end);
  }
  if (c == '"') {
    eat();
    return key ? parse_str(*key) : ignore_str();
  }
  // Reached only after a comma, because a brace without one has already returned above.
  if (c == '}') return peek_error(Code::trailing_comma);
  if (c < 0) return peek_error(Code::eof_value);
  return peek_error(Code::key_must_be_string);
}

bool Deserializer::parse_object_colon() {
  int c = parse_whitespace();
  if (c == ':') {
    eat();
    return true;
  }
  return peek_error(c < 0 ? Code::eof_object : Code::expected_colon);
}

bool Deserializer::read_string(std::string& out) {
  int c = parse_whitespace();
  if (c < 0) return peek_error(Code::eof_value);
  bool ok;
  if (c == '"') {
    eat();
    ok = parse_str(out);
  } else {
    ok = invalid_type("a string");
  }
  if (!ok) fix_position();
  return ok;
}

bool Deserializer::read_bool(bool& out) {
  int c = parse_whitespace();
  if (c < 0) return peek_error(Code::eof_value);
  bool ok;
  if (c == 't') {
    eat();
    ok = parse_ident("rue");
    // Set even when the rest of the word is wrong, so `out` means something only if the result is
    // true.
    out = true;
  } else if (c == 'f') {
    eat();
    ok = parse_ident("alse");
    out = false;
  } else {
    ok = invalid_type("a boolean");
  }
  if (!ok) fix_position();
  return ok;
}

// The wording of the fault depends on the number: for a u8, 300 and -5 are an "invalid value",
// while 1.0 is an "invalid type". `-0` also counts as floating point and is refused. `out` is
// written only on success.
bool Deserializer::read_unsigned(uint64_t& out, uint64_t max, std::string_view expecting) {
  int c = parse_whitespace();
  if (c < 0) return peek_error(Code::eof_value);
  bool ok;
  if (c == '-' || is_digit(c)) {
    if (c == '-') eat();
    Number n;
    ok = parse_number(c != '-', n);
    if (ok) {
      if (n.kind == Number::Kind::u64 && n.u <= max) {
        out = n.u;
      } else if (n.kind == Number::Kind::f64) {
        ok = data("invalid type: " + describe_number(n) + ", expected " + std::string(expecting));
      } else {
        ok = data("invalid value: " + describe_number(n) + ", expected " + std::string(expecting));
      }
    }
  } else {
    ok = invalid_type(expecting);
  }
  if (!ok) fix_position();
  return ok;
}

bool Deserializer::read_signed(int64_t& out, std::string_view expecting) {
  int c = parse_whitespace();
  if (c < 0) return peek_error(Code::eof_value);
  bool ok;
  if (c == '-' || is_digit(c)) {
    if (c == '-') eat();
    Number n;
    ok = parse_number(c != '-', n);
    if (ok) {
      if (n.kind == Number::Kind::i64) {
        // This kind holds only negative numbers; non-negative ones arrive as u64 and are accepted
        // below up to the largest int64_t.
        out = n.i;
      } else if (n.kind == Number::Kind::u64 && n.u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        out = static_cast<int64_t>(n.u);
      } else if (n.kind == Number::Kind::f64) {
        ok = data("invalid type: " + describe_number(n) + ", expected " + std::string(expecting));
      } else {
        ok = data("invalid value: " + describe_number(n) + ", expected " + std::string(expecting));
      }
    }
  } else {
    ok = invalid_type(expecting);
  }
  if (!ok) fix_position();
  return ok;
}

}  // namespace tavolet::json::detail

namespace tavolet::json {

const Value* Value::find(std::string_view name) const {
  if (kind != Kind::object) return nullptr;
  // Searched from the back, so the last of several members with the same name wins. The result
  // points into this Value and lasts only as long as its members stay unchanged.
  for (auto it = object.rbegin(); it != object.rend(); ++it)
    if (it->first == name) return &it->second;
  return nullptr;
}

Parsed<Value> parse_value(std::string_view text) {
  detail::Deserializer de(text);
  Value value;
  // read_any() records no path, so these errors carry only the text of the fault and its position.
  if (!de.read_any(&value) || !de.end()) return std::unexpected(de.take_error());
  return value;
}

}  // namespace tavolet::json
