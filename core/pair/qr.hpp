#pragma once
// A pairing code as a QR symbol (8-bit mode, error correction level M), for the
// window and the terminal to draw.
#include <string_view>
#include <vector>

#include "core/util/error.hpp"

namespace tavolet::pair {

inline constexpr int qr_quiet_zone = 4;  // modules of light margin a reader needs around the symbol

struct QrSymbol {
  int size = 0;            // modules per side, without the quiet zone
  std::vector<bool> dark;  // size*size, row by row from the top left
  // Whether the module at column x, row y is dark; false outside the symbol (the
  // quiet zone and beyond are light).
  bool at(int x, int y) const {
    return x >= 0 && y >= 0 && x < size && y < size && dark[static_cast<std::size_t>(y * size + x)];
  }
};

// Fails when the text does not fit in a QR symbol or the library fails.
Result<QrSymbol> encode_qr(std::string_view text);

}  // namespace tavolet::pair
