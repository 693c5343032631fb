/*
 * Writes a UUID as text, two hexadecimal digits per byte, high half first.
 */
#include "core/ble/uuid.hpp"

namespace tavolet::ble {

std::string Uuid::to_string() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    // Hyphens precede these bytes: 32 digits and 4 hyphens fill the 36 reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[bytes_[i] >> 4]);
    out.push_back(digits[bytes_[i] & 0xf]);
  }
  return out;
}

}  // namespace tavolet::ble
