#pragma once
// A QR symbol drawn in a terminal with UTF-8 half blocks, two rows of modules per line
// of text, with its quiet zone. Dark modules are drawn on a light ground whose colours
// are set explicitly (black on bright white), so that a phone reads the code in a
// terminal with a dark ground as well as in one with a light ground. Without colours,
// light modules are drawn as blocks: that reads where the terminal's text is light on
// a dark ground.
#include <string>

#include "core/pair/qr.hpp"

namespace tavolet::pair_program {

enum class QrColours { explicit_black_on_white, none };

// Lines ending in "\n"; with colours each line starts with its colours and ends by
// resetting them.
std::string draw_qr(const pair::QrSymbol& symbol, QrColours colours);

}  // namespace tavolet::pair_program
