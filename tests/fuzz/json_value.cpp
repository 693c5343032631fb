// Fuzzes the generic JSON reader (used for the phone's reply): faults are well formed,
// accepted text is valid UTF-8, and a value written back compactly reads as the same value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "core/util/utf8.hpp"
#include "tests/fuzz/json_round_trip.hpp"

namespace {

using tavolet::json::Value;

// Turns the input into a Value tree and takes it through one more trip: write() recurses over the
// tree to build JSON text without spaces, the text is parsed again, and same() recurses over both
// trees side by side. A parse failure on the first read goes to check_fault_message and ends the
// run, while a failure on the second read aborts. Numbers are written from v.string, not formatted
// from v.number, so no digits are lost on the way.
void write(std::string& out, const Value& v) {
  switch (v.kind) {
    case Value::Kind::null: out += "null"; break;
    case Value::Kind::boolean: out += v.boolean ? "true" : "false"; break;
    case Value::Kind::number: out += v.string; break;
    case Value::Kind::string: tavolet::json::write_escaped(out, v.string); break;
    case Value::Kind::array:
      out.push_back('[');
      for (size_t i = 0; i < v.array.size(); ++i) {
        if (i) out.push_back(',');
        write(out, v.array[i]);
      }
      out.push_back(']');
      break;
    case Value::Kind::object:
      out.push_back('{');
      for (size_t i = 0; i < v.object.size(); ++i) {
        if (i) out.push_back(',');
        tavolet::json::write_escaped(out, v.object[i].first);
        out.push_back(':');
        write(out, v.object[i].second);
      }
      out.push_back('}');
      break;
  }
}

bool same(const Value& a, const Value& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Value::Kind::null: return true;
    case Value::Kind::boolean: return a.boolean == b.boolean;
    // Both the kept text and the converted value must agree. The last clause lets two NaNs match,
    // since NaN compares unequal even to itself.
    case Value::Kind::number: return a.string == b.string && (a.number == b.number || (a.number != a.number && b.number != b.number));
    case Value::Kind::string: return a.string == b.string;
    case Value::Kind::array:
      if (a.array.size() != b.array.size()) return false;
      for (size_t i = 0; i < a.array.size(); ++i)
        if (!same(a.array[i], b.array[i])) return false;
      return true;
    case Value::Kind::object:
      if (a.object.size() != b.object.size()) return false;
      // Members are compared by position, so order counts: {"a":1,"b":2} and {"b":2,"a":1} would
      // differ here.
      for (size_t i = 0; i < a.object.size(); ++i)
        if (a.object[i].first != b.object[i].first || !same(a.object[i].second, b.object[i].second)) return false;
      return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = tavolet::json::parse_value(text);
  if (!parsed) {
    tavolet::fuzz::check_fault_message(parsed.error(), text);
    return 0;
  }
  FUZZ_CHECK(tavolet::utf8::valid(text), text);
  std::string out;
  write(out, *parsed);
  auto again = tavolet::json::parse_value(out);
  FUZZ_CHECK(again.has_value(), out);
  FUZZ_CHECK(same(*parsed, *again), out);
  return 0;
}
