#pragma once
// Shared checks of the JSON fuzz targets: the shape of fault messages, and the round
// trip of an accepted record (object form and array form) through the writer.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json/json.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace tavolet::fuzz {

// "... at line L column C" with L >= 1, and C no larger than the text.
inline void check_fault_message(const json::ParseError& error, std::string_view text) {
  std::string_view m = error.message;
  auto at = m.rfind(" at line ");
  FUZZ_CHECK(at != std::string_view::npos, m);
  auto rest = m.substr(at + 9);
  auto col = rest.find(" column ");
  FUZZ_CHECK(col != std::string_view::npos, m);
  auto digits = [&](std::string_view d) {
    FUZZ_CHECK(!d.empty() && d.size() < 20 && d.find_first_not_of("0123456789") == std::string_view::npos, m);
    return std::stoull(std::string(d));
  };
  auto line = digits(rest.substr(0, col));
  auto column = digits(rest.substr(col + 8));
  FUZZ_CHECK(line >= 1, m);
  FUZZ_CHECK(column <= text.size(), m);
}

inline void write(json::Writer& w, const std::string& v) { w.string(v); }
inline void write(json::Writer& w, uint8_t v) { w.integer(uint64_t{v}); }
inline void write(json::Writer& w, uint32_t v) { w.integer(uint64_t{v}); }
inline void write(json::Writer& w, uint64_t v) { w.integer(v); }
inline void write(json::Writer& w, int64_t v) { w.integer(v); }
template <class T>
void write(json::Writer& w, const std::optional<T>& v);
template <class T>
void write(json::Writer& w, const std::vector<T>& v);
template <class T, size_t N>
void write(json::Writer& w, const std::array<T, N>& v);
template <class T>
  requires requires { json::RecordInfo<T>::fields; }
void write(json::Writer& w, const T& v);

template <class T>
void write(json::Writer& w, const std::optional<T>& v) {
  if (v) write(w, *v);
  else w.null();
}
template <class T>
void write(json::Writer& w, const std::vector<T>& v) {
  w.begin_array();
  for (const auto& e : v) write(w, e);
  w.end_array();
}
template <class T, size_t N>
void write(json::Writer& w, const std::array<T, N>& v) {
  w.begin_array();
  for (const auto& e : v) write(w, e);
  w.end_array();
}
template <class T>
  requires requires { json::RecordInfo<T>::fields; }
void write(json::Writer& w, const T& v) {
  w.begin_object();
  std::apply([&](const auto&... f) { ((w.key(f.name), write(w, v.*(f.member))), ...); }, json::RecordInfo<T>::fields);
  w.end_object();
}

// The same record with its values as a JSON array in field order.
template <class T>
std::string write_array_form(const T& v) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  std::apply([&](const auto&... f) { (write(w, v.*(f.member)), ...); }, json::RecordInfo<T>::fields);
  w.end_array();
  return out;
}

template <class T>
bool same(const T& a, const T& b) {
  if constexpr (requires { json::RecordInfo<T>::fields; }) {
    return std::apply([&](const auto&... f) { return ((a.*(f.member) == b.*(f.member)) && ...); },
                      json::RecordInfo<T>::fields);
  } else if constexpr (requires { typename T::value_type; a.size(); } && !std::is_same_v<T, std::string>) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!same(a[i], b[i])) return false;
    return true;
  } else {
    return a == b;
  }
}

// Reads T from the text; a fault must be well formed, an accepted value must be
// valid JSON and survive writing and reading again in both forms.
template <class T>
void check_record(std::string_view text) {
  auto parsed = json::from_slice<T>(text);
  if (!parsed) {
    check_fault_message(parsed.error(), text);
    return;
  }
  // Skipped members are scanned, not decoded: their strings may hold invalid UTF-8
  // or unpaired surrogate escapes and their numbers may be out of range, which only
  // the generic reader (which keeps every value) refuses.
  auto generic = json::parse_value(text);
  if (!generic) {
    const auto& m = generic.error().message;
    FUZZ_CHECK(m.starts_with("invalid unicode code point") || m.starts_with("lone leading surrogate") ||
                   m.starts_with("unexpected end of hex escape") || m.starts_with("number out of range"),
               m);
  }
  std::string out;
  json::Writer w(out);
  write(w, *parsed);
  auto again = json::from_slice<T>(out);
  FUZZ_CHECK(again.has_value(), out);
  FUZZ_CHECK(same(*parsed, *again), out);
  if constexpr (requires { json::RecordInfo<T>::fields; }) {
    auto array_text = write_array_form(*parsed);
    auto from_array = json::from_slice<T>(array_text);
    FUZZ_CHECK(from_array.has_value(), array_text);
    FUZZ_CHECK(same(*parsed, *from_array), array_text);
  }
}

}  // namespace tavolet::fuzz
