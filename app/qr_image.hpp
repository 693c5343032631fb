#pragma once
// A QR symbol as an image for the screen: dark modules on a light ground with the
// quiet zone, each module a square of whole pixels, at least `min_side` pixels a side.
#include <QImage>

#include "core/pair/qr.hpp"

namespace tavolet {

QImage qr_image(const pair::QrSymbol& symbol, int min_side = 240);

}  // namespace tavolet
