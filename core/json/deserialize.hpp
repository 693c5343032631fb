#pragma once
// The strict reader behind json::from_slice. Included by json.hpp; not for direct use.
//
// Every read function returns false on a fault. The first fault is kept (later ones
// are dropped), together with its position and the member path where it arose.
#include <array>
#include <bitset>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace tavolet::json::detail {

enum class Code {
  eof_list,
  eof_object,
  eof_string,
  eof_value,
  expected_colon,
  expected_list_comma_or_end,
  expected_object_comma_or_end,
  expected_ident,
  expected_value,
  expected_double_quote,
  invalid_escape,
  invalid_number,
  number_out_of_range,
  invalid_unicode,
  control_character,
  key_must_be_string,
  lone_leading_surrogate,
  trailing_comma,
  trailing_characters,
  unexpected_end_of_hex_escape,
  recursion_limit,
};

// A number as the scanner found it.
struct Number {
  enum class Kind { u64, i64, f64 } kind = Kind::u64;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
};

class Deserializer {
 public:
  explicit Deserializer(std::string_view text) : text_(text) {}

  // Next byte after whitespace, not consumed; -1 at the end of the text.
  int parse_whitespace();
  void eat() { ++index_; }
  // Bytes consumed so far.
  size_t offset() const { return index_; }

  // Faults. error() places the fault after the bytes consumed so far, peek_error()
  // after the byte being looked at; data() leaves it to be placed by fix_position().
  bool error(Code code);
  bool peek_error(Code code);
  bool data(std::string message);
  void fix_position();
  bool failed() const { return fault_.has_value(); }
  ParseError take_error();

  // Member path, for fault messages.
  void push_key(std::string_view key) { chain_.push_back({Segment::Kind::key, key, 0}); }  // key must outlive the push
  void push_index(size_t index) { chain_.push_back({Segment::Kind::index, {}, index}); }
  void pop() { chain_.pop_back(); }
  void trigger();

  bool enter();  // one more level of nesting, false past the limit
  void leave() { ++remaining_depth_; }

  // Primitives.
  bool parse_str(std::string& out);  // after the opening quote
  bool ignore_str();
  bool parse_ident(std::string_view rest);
  bool parse_number(bool positive, Number& out);  // after an optional '-'
  bool ignore_value();
  bool read_any(Value* out);  // any value; nullptr skips it
  bool invalid_type(std::string_view expecting);  // describes the value at the cursor
  bool end_seq();
  bool end_map();
  bool end();

  bool read_string(std::string& out);
  bool read_bool(bool& out);
  bool read_unsigned(uint64_t& out, uint64_t max, std::string_view expecting);
  bool read_signed(int64_t& out, std::string_view expecting);

  // Sequence access: call before each element; false with no fault at the closing bracket.
  bool has_next_element(bool& first);
  // Map access: reads the next key into `*key` (skips it when `key` is null); false
  // with no fault at the closing brace.
  bool next_key(bool& first, std::string* key);
  bool parse_object_colon();

  static std::string describe_number(const Number& n);

 private:
  struct Segment {
    enum class Kind { key, index } kind;
    std::string_view key;
    size_t index;
  };
  struct Fault {
    Category category;
    std::string message;
    size_t offset;
    bool placed;
  };
  bool fault(Category category, std::string message, size_t offset, bool placed);
  bool parse_escape(std::string& out);
  bool ignore_escape();
  bool decode_hex_escape(uint16_t& out);
  int peek() const { return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : -1; }

  std::string_view text_;
  size_t index_ = 0;
  int remaining_depth_ = 128;
  std::optional<Fault> fault_;
  std::vector<Segment> chain_;
  std::optional<std::string> fault_prefix_;  // "path: ", or "" for a fault outside any member
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
bool read(Deserializer& de, T& out);

inline bool read(Deserializer& de, std::string& out) { return de.read_string(out); }
inline bool read(Deserializer& de, bool& out) { return de.read_bool(out); }

template <class T>
  requires std::is_integral_v<T> && std::is_unsigned_v<T> && (!std::is_same_v<T, bool>)
bool read(Deserializer& de, T& out) {
  static constexpr std::string_view name = sizeof(T) == 1 ? "u8" : sizeof(T) == 2 ? "u16" : sizeof(T) == 4 ? "u32" : "u64";
  uint64_t value = 0;
  if (!de.read_unsigned(value, std::numeric_limits<T>::max(), name)) return false;
  out = static_cast<T>(value);
  return true;
}

inline bool read(Deserializer& de, int64_t& out) { return de.read_signed(out, "i64"); }

template <class T>
bool read(Deserializer& de, std::optional<T>& out) {
  if (de.parse_whitespace() == 'n') {
    de.eat();
    if (!de.parse_ident("ull")) return false;
    out.reset();
    return true;
  }
  T value{};
  if (!read(de, value)) return false;
  out = std::move(value);
  return true;
}

// A sequence: `visit` reads the elements and returns false on a fault.
template <class Visit>
bool read_seq(Deserializer& de, std::string_view expecting, Visit&& visit) {
  int c = de.parse_whitespace();
  if (c < 0) return de.peek_error(Code::eof_value);
  bool ok;
  if (c == '[') {
    if (!de.enter()) return false;
    de.eat();
    ok = visit();
    de.leave();
    ok = de.end_seq() && ok;
  } else {
    ok = de.invalid_type(expecting);
  }
  if (!ok) de.fix_position();
  return ok;
}

// One element of a sequence, with its index on the member path.
template <class T>
bool read_element(Deserializer& de, size_t index, T& out) {
  de.push_index(index);
  bool ok = read(de, out);
  if (!ok) de.trigger();
  de.pop();
  return ok;
}

template <class T>
bool read(Deserializer& de, std::vector<T>& out) {
  out.clear();
  return read_seq(de, "a sequence", [&] {
    bool first = true;
    for (size_t i = 0;; ++i) {
      if (!de.has_next_element(first)) {
        if (de.failed()) de.trigger();
        return !de.failed();
      }
      T value{};
      if (!read_element(de, i, value)) return false;
      out.push_back(std::move(value));
    }
  });
}

template <size_t N>
bool read(Deserializer& de, std::array<uint8_t, N>& out) {
  static const std::string expecting = "an array of length " + std::to_string(N);
  return read_seq(de, expecting, [&] {
    bool first = true;
    for (size_t i = 0; i < N; ++i) {
      if (!de.has_next_element(first)) {
        if (de.failed()) {
          de.trigger();
          return false;
        }
        return de.data("invalid length " + std::to_string(i) + ", expected " + expecting);
      }
      if (!read_element(de, i, out[i])) return false;
    }
    return true;
  });
}

template <class T>
concept Record = requires { RecordInfo<T>::fields; };

template <Record T>
bool read(Deserializer& de, T& out) {
  using Info = RecordInfo<T>;
  constexpr size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(Info::fields)>>;
  static const std::string struct_name = "struct " + std::string(Info::name);
  static const std::string seq_expecting = struct_name + " with " + std::to_string(n) + " elements";

  int c = de.parse_whitespace();
  if (c < 0) return de.peek_error(Code::eof_value);
  bool ok;
  if (c == '[') {
    if (!de.enter()) return false;
    de.eat();
    ok = [&] {
      bool first = true;
      size_t index = 0;
      bool good = true;
      std::apply(
          [&](const auto&... f) {
            ((good = good && [&] {
               if (!de.has_next_element(first)) {
                 if (de.failed()) {
                   de.trigger();
                   return false;
                 }
                 return de.data("invalid length " + std::to_string(index) + ", expected " + seq_expecting);
               }
               return read_element(de, index++, out.*(f.member));
             }()),
             ...);
          },
          Info::fields);
      return good;
    }();
    de.leave();
    ok = de.end_seq() && ok;
  } else if (c == '{') {
    if (!de.enter()) return false;
    de.eat();
    ok = [&] {
      std::bitset<n> seen;
      bool first = true;
      std::string key;
      while (true) {
        // A fault before a member's colon belongs to the enclosing value, not the member.
        if (!de.next_key(first, &key)) {
          if (!de.failed()) break;
          de.trigger();
          return false;
        }
        size_t matched = n;
        bool good = true;
        size_t i = 0;
        std::apply(
            [&](const auto&... f) {
              ((matched == n && f.name == key ? (matched = i, 0) : 0, ++i), ...);
            },
            Info::fields);
        if (matched < n && seen.test(matched))
          return de.data("duplicate field `" + key + "`");
        if (!de.parse_object_colon()) {
          de.trigger();
          return false;
        }
        de.push_key(key);
        if (matched == n) {
          good = de.ignore_value();
        } else {
          i = 0;
          std::apply([&](const auto&... f) { ((i++ == matched ? (good = read(de, out.*(f.member))) : false), ...); },
                     Info::fields);
        }
        if (!good) de.trigger();
        de.pop();
        if (!good) return false;
        if (matched < n) seen.set(matched);
      }
      bool good = true;
      size_t i = 0;
      std::apply(
          [&](const auto&... f) {
            ((good = good && [&] {
               size_t index = i++;
               if (seen.test(index)) return true;
               using M = std::remove_cvref_t<decltype(out.*(f.member))>;
               if constexpr (is_optional<M>::value) {
                 (out.*(f.member)).reset();
                 return true;
               } else {
                 return de.data("missing field `" + std::string(f.name) + "`");
               }
             }()),
             ...);
          },
          Info::fields);
      return good;
    }();
    de.leave();
    ok = de.end_map() && ok;
  } else {
    ok = de.invalid_type(struct_name);
  }
  if (!ok) de.fix_position();
  return ok;
}

}  // namespace tavolet::json::detail

namespace tavolet::json {

template <class T>
Parsed<T> from_slice(std::string_view text) {
  detail::Deserializer de(text);
  T value{};
  if (!detail::read(de, value) || !de.end()) return std::unexpected(de.take_error());
  return value;
}

}  // namespace tavolet::json
