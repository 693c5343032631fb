/*
 * Turns text into a square grid of dark and light modules with libqrencode, copying the library's
 * result into a plain symbol.
 */
#include "core/pair/qr.hpp"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace tavolet::pair {

Result<QrSymbol> encode_qr(std::string_view text) {
  struct Free {
    void operator()(QRcode* code) const { QRcode_free(code); }
  };
  // A version 40 symbol holds at most 2,953 bytes, even at the lowest level.
  if (text.size() > 2953) return fail("the code is too long for a QR symbol");
  // The library gives its reason in errno, so an old value must not be taken for one. Level M
  // holds 2,331 bytes at most, so longer texts that pass the check above end in ERANGE.
  errno = 0;
  std::unique_ptr<QRcode, Free> code(QRcode_encodeData(static_cast<int>(text.size()),
                                                       reinterpret_cast<const unsigned char*>(text.data()), 0,
                                                       QR_ECLEVEL_M));
  if (!code) {
    const int error = errno;
    if (error == ERANGE) return fail("the code is too long for a QR symbol");
    return fail(std::string("cannot make the QR symbol: ") + std::strerror(error ? error : EINVAL));
  }
  QrSymbol symbol;
  symbol.size = code->width;
  const auto modules = static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width);
  symbol.dark.resize(modules);
  // Only the lowest bit is the colour; the others tell what part of the symbol a module belongs
  // to.
  for (std::size_t i = 0; i < modules; ++i) symbol.dark[i] = (code->data[i] & 1) != 0;
  return symbol;
}

}  // namespace tavolet::pair
