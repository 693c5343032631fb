// The QR symbol of a pairing code reads back as the code: drawn with its quiet zone
// and decoded by zbarimg, as a phone's camera would.
#include "core/pair/qr.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/pair/code.hpp"
#include "tests/support/temp_home.hpp"

namespace tavolet::pair {
namespace {

// A plain PBM with the quiet zone, `scale` pixels per module.
void write_pbm(const QrSymbol& symbol, const std::filesystem::path& path, int scale) {
  const int modules = symbol.size + 2 * qr_quiet_zone;
  std::ofstream out(path);
  out << "P1\n" << modules * scale << ' ' << modules * scale << '\n';
  for (int y = 0; y < modules * scale; ++y) {
    for (int x = 0; x < modules * scale; ++x)
      out << (symbol.at(x / scale - qr_quiet_zone, y / scale - qr_quiet_zone) ? '1' : '0');
    out << '\n';
  }
}

std::string zbarimg(const std::filesystem::path& image) {
  const std::string command = "zbarimg --quiet --raw --nodbus -Sdisable -Sqrcode.enable '" + image.string() + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return "<cannot run zbarimg>";
  std::string out;
  char buffer[1024];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) out.append(buffer, n);
  return out;
}

TEST(QrSymbol, DecodesToTheCodeText) {
  testing::TempHome home;
  std::string widest;
  for (int i = 0; i < 16; ++i) widest += "😀";
  const std::string jwk = R"({"crv":"P-256","kty":"EC","x":"a","y":"b"})";
  for (const std::string& name : {std::string("Zoë's laptop"), widest}) {
    auto code = new_code(jwk, name);
    ASSERT_TRUE(code);
    auto symbol = encode_qr(code->text);
    ASSERT_TRUE(symbol) << symbol.error().message;
    EXPECT_EQ((symbol->size - 17) % 4, 0) << "a QR symbol is 17 + 4 × version modules wide";
    EXPECT_EQ(symbol->dark.size(), static_cast<std::size_t>(symbol->size * symbol->size));
    EXPECT_TRUE(symbol->at(0, 0)) << "the finder pattern's corner";
    EXPECT_FALSE(symbol->at(-1, 0));
    EXPECT_FALSE(symbol->at(0, symbol->size));
    const auto image = home.path() / "code.pbm";
    write_pbm(*symbol, image, 3);
    EXPECT_EQ(zbarimg(image), code->text + "\n");
  }
}

TEST(QrSymbol, TooLongATextFails) {
  // Level M holds at most 2,331 bytes; no level more than 2,953.
  for (std::size_t size : {2332u, 3000u}) {
    auto symbol = encode_qr(std::string(size, 'a'));
    ASSERT_FALSE(symbol) << size;
    EXPECT_EQ(symbol.error().message, "the code is too long for a QR symbol");
  }
  EXPECT_TRUE(encode_qr(std::string(2331, 'a'))) << "the most level M holds";
}

}  // namespace
}  // namespace tavolet::pair
