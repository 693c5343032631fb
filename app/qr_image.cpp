/*
 * Paints a QR symbol module by module onto a white image, at the smallest whole scale that reaches
 * the requested side.
 */
#include "app/qr_image.hpp"

#include <algorithm>

#include <QPainter>

namespace tavolet {

QImage qr_image(const pair::QrSymbol& symbol, int min_side) {
  const int modules = symbol.size + 2 * pair::qr_quiet_zone;
  // Rounded up: 33 modules and a min_side of 240 give (240 + 32) / 33 = 8, so 264 pixels, where 7
  // would give only 231.
  const int scale = std::max(1, (min_side + modules - 1) / modules);
  QImage image(modules * scale, modules * scale, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  for (int y = 0; y < symbol.size; ++y)
    for (int x = 0; x < symbol.size; ++x)
      if (symbol.at(x, y))
        painter.fillRect((x + pair::qr_quiet_zone) * scale, (y + pair::qr_quiet_zone) * scale, scale, scale, Qt::black);
  return image;
}

}  // namespace tavolet
