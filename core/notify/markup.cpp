/*
 * Passes text through outside_text::shown() and then replaces & < > with entities in a single
 * pass, so the & of a new entity is not escaped again.
 */
#include "core/notify/markup.hpp"

#include "core/util/outside_text.hpp"

namespace tavolet::notify {

std::string escape_markup(std::string_view text) {
  const std::string shown = outside_text::shown(text);
  std::string out;
  out.reserve(shown.size());
  for (char c : shown) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace tavolet::notify
