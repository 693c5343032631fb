// The pairing dialog's QR image: every module a square of whole pixels in its colour,
// black on white, the quiet zone white, at least 240 pixels a side.
#include <gtest/gtest.h>

#include <string>

#include "app/qr_image.hpp"
#include "core/pair/qr.hpp"

namespace tavolet {
namespace {

TEST(QrImage, DrawsEachModuleAsAWholePixelSquareBlackOnWhiteWithItsQuietZone) {
  const std::string cases[] = {
      "x",
      "tavolet://pair?v=1&s=QRWw5MhTQCpe8lHDc-I3Cw&k=Nr4FedNa_idjT0GLOJcR0w&n=vm",
      "tavolet://pair?v=1&s=QRWw5MhTQCpe8lHDc-I3Cw&k=Nr4FedNa_idjT0GLOJcR0w&n=" + std::string(192, 'A'),
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    auto symbol = pair::encode_qr(text);
    ASSERT_TRUE(symbol) << symbol.error().message;
    const QImage image = qr_image(*symbol);
    const int modules = symbol->size + 2 * pair::qr_quiet_zone;
    ASSERT_EQ(image.width(), image.height());
    ASSERT_GE(image.width(), 240);
    ASSERT_EQ(image.width() % modules, 0);
    const int scale = image.width() / modules;
    int wrong = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) {
        const bool dark = symbol->at(x / scale - pair::qr_quiet_zone, y / scale - pair::qr_quiet_zone);
        if (image.pixel(x, y) != (dark ? qRgb(0, 0, 0) : qRgb(255, 255, 255))) ++wrong;
      }
    EXPECT_EQ(wrong, 0);
  }
}

}  // namespace
}  // namespace tavolet
