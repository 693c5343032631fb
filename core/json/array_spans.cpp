/*
 * Finds where each element of a JSON array lies in the text without building any values: `[1, 22]`
 * gives the spans 1 to 2 and 4 to 6, the end being exclusive.
 */
#include "core/json/json.hpp"

namespace tavolet::json {

Parsed<std::vector<Span>> array_element_spans(std::string_view text) {
  detail::Deserializer de(text);
  std::vector<Span> spans;
  bool ok = detail::read_seq(de, "a sequence", [&] {
    bool first = true;
    for (std::size_t i = 0;; ++i) {
      if (!de.has_next_element(first)) {
        if (de.failed()) de.trigger();
        return !de.failed();
      }
      de.push_index(i);
      // has_next_element() has already skipped whitespace, so the offset is that of the element's
      // first byte.
      Span span{de.offset(), 0};
      bool read = de.ignore_value();
      if (!read) de.trigger();
      de.pop();
      if (!read) return false;
      span.end = de.offset();
      spans.push_back(span);
    }
  });
  if (!ok || !de.end()) return std::unexpected(de.take_error());
  return spans;
}

}  // namespace tavolet::json
