/*
 * Finds where a text stops being well-formed UTF-8, skipping ASCII in blocks and checking other
 * characters one by one.
 */
#include "core/util/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace tavolet::utf8 {

std::size_t valid_prefix(std::string_view bytes) {
  const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* p = begin;
  const auto* end = p + bytes.size();
  const auto bad = [&] { return static_cast<std::size_t>(p - begin); };
  while (p < end) {
    // ASCII fast path, eight bytes at a time.
    while (end - p >= 8) {
      uint64_t chunk;
      std::memcpy(&chunk, p, 8);
      // A set top bit in any of the eight bytes means non-ASCII.
      if (chunk & 0x8080808080808080ULL) break;
      p += 8;
    }
    if (p == end) break;
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra;
    // The second byte's range narrows after four leads: ED A0 80 would be the surrogate U+D800 and
    // fails at hi = 0x9F.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return bad();
    }
    // A character cut off by the end stays out of the prefix: E2 82 leaves 2 bytes where 3 are
    // needed.
    if (end - p <= extra) return bad();
    if (p[1] < lo || p[1] > hi) return bad();
    for (int k = 2; k <= extra; ++k)
      if ((p[k] & 0xC0) != 0x80) return bad();
    p += extra + 1;
  }
  return bytes.size();
}

bool valid(std::string_view bytes) { return valid_prefix(bytes) == bytes.size(); }

}  // namespace tavolet::utf8
