#pragma once
// Strict JSON reading into records, and compact JSON writing.
//
// Reading follows one fixed set of rules for every record: object form (members in
// any order, unknown members skipped, duplicates and missing required members
// refused) or array form (values in field order), with error messages, member
// paths and "at line L column C" positions that callers show to API clients. The text
// in a message that came from the input (member names in the path, string values) is
// written as outside_text::shown() writes it: no control or bidirectional character
// of the input reaches a terminal, a log line or a window through a message.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace tavolet::json {

// syntax and eof faults are structural (HTTP 400); data faults concern content (HTTP 422).
enum class Category { syntax, eof, data };

struct ParseError {
  Category category;
  std::string message;  // "[path: ]message at line L column C"
  bool is_data() const { return category == Category::data; }
};

template <class T>
using Parsed = std::expected<T, ParseError>;

// A record type T is readable once RecordInfo<T> names it and lists its fields:
//   template <> struct RecordInfo<Foo> {
//     static constexpr std::string_view name = "Foo";
//     static constexpr auto fields = std::make_tuple(field("a", &Foo::a), ...);
//   };
// A field of type std::optional<X> is optional (absent or null); others are required.
template <class T>
struct RecordInfo;

template <class Record, class Member>
struct Field {
  std::string_view name;
  Member Record::*member;
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view name, Member Record::*member) {
  return {name, member};
}

// Reads one value of type T from the whole text: only whitespace may follow it.
// Supported: records with RecordInfo, std::string, bool, uint8_t, uint32_t, uint64_t,
// int64_t, std::optional<X>, std::vector<X>, std::array<uint8_t, N>.
template <class T>
Parsed<T> from_slice(std::string_view text);

// Generic value, for texts without a record type (the phone's reply).
struct Value;
using Array = std::vector<Value>;
using Object = std::vector<std::pair<std::string, Value>>;  // in text order
struct Value {
  enum class Kind { null, boolean, number, string, array, object };
  Kind kind = Kind::null;
  bool boolean = false;
  double number = 0;
  std::string string;  // string value, or the number's text
  Array array;
  Object object;
  // Declared so that clang instantiates the members' special functions only once
  // Value is complete (the containers hold Value itself).
  Value() = default;
  // Member of an object (the last one when a name repeats), or nullptr.
  const Value* find(std::string_view name) const;
};
Parsed<Value> parse_value(std::string_view text);


// Where each element of a top-level array sits in the text: [begin, end) byte
// offsets, surrounding whitespace excluded. The text must be one JSON array with
// nothing but whitespace after it; its elements may be any JSON values.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const Span&) const = default;
};
Parsed<std::vector<Span>> array_element_spans(std::string_view text);

// Compact writer: no whitespace; strings escaped with \" \\ \b \t \n \f \r and
// \u00xx (lowercase) for other control characters; everything else unchanged.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);
  Writer& string(std::string_view value);
  Writer& integer(uint64_t value);
  Writer& integer(int64_t value);
  Writer& null();
  Writer& boolean(bool value);

 private:
  void separate();
  std::string& out_;
  bool first_ = true;
  bool after_key_ = false;
};

void write_escaped(std::string& out, std::string_view value);  // with the quotes

}  // namespace tavolet::json

#include "core/json/deserialize.hpp"  // template definitions of from_slice
