#pragma once
// A 128-bit Bluetooth UUID. Parsed from and written as the 8-4-4-4-12 hexadecimal
// form (either case accepted, lower case written).
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavolet::ble {

class Uuid {
 public:
  constexpr Uuid() = default;

  static constexpr std::optional<Uuid> parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    Uuid uuid;
    std::size_t byte = 0;
    for (std::size_t i = 0; i < text.size();) {
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        if (text[i] != '-') return std::nullopt;
        ++i;
        continue;
      }
      int hi = hex(text[i]), lo = hex(text[i + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      uuid.bytes_[byte++] = static_cast<uint8_t>(hi * 16 + lo);
      i += 2;
    }
    return uuid;
  }

  // For constants written in the source; a malformed literal fails to compile.
  static consteval Uuid literal(std::string_view text) {
    auto uuid = parse(text);
    if (!uuid) throw "malformed UUID literal";
    return *uuid;
  }

  std::string to_string() const;
  constexpr const std::array<uint8_t, 16>& bytes() const { return bytes_; }
  constexpr bool operator==(const Uuid&) const = default;
  constexpr auto operator<=>(const Uuid&) const = default;

 private:
  static constexpr int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  std::array<uint8_t, 16> bytes_{};
};

}  // namespace tavolet::ble
