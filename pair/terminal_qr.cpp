#include "pair/terminal_qr.hpp"

namespace tavolet::pair_program {
namespace {

constexpr const char* black_on_white = "\x1b[30;107m";
constexpr const char* reset = "\x1b[0m";

}  // namespace

std::string draw_qr(const pair::QrSymbol& symbol, QrColours colours) {
  const int margin = pair::qr_quiet_zone;
  const int side = symbol.size + 2 * margin;
  const bool explicit_colours = colours == QrColours::explicit_black_on_white;
  // What a cell shows for its upper and lower module; the drawn part is the
  // foreground (dark with explicit colours, the terminal's text colour without).
  auto cell = [&](bool upper_dark, bool lower_dark) {
    const bool upper = explicit_colours ? upper_dark : !upper_dark;
    const bool lower = explicit_colours ? lower_dark : !lower_dark;
    if (upper && lower) return "█";
    if (upper) return "▀";
    if (lower) return "▄";
    return " ";
  };
  std::string out;
  for (int y = 0; y < side; y += 2) {
    if (explicit_colours) out += black_on_white;
    for (int x = 0; x < side; ++x) {
      // Rows beyond the last one (an odd side) belong to the light margin.
      const bool lower_in_margin = y + 1 >= side;
      out += cell(symbol.at(x - margin, y - margin), !lower_in_margin && symbol.at(x - margin, y + 1 - margin));
    }
    if (explicit_colours) out += reset;
    out += '\n';
  }
  return out;
}

}  // namespace tavolet::pair_program
