#pragma once
// Strict RFC 4648 Base64: the standard alphabet with padding and the URL-safe
// alphabet without padding. Decoding refuses foreign characters, misplaced or
// missing padding, a final group of one symbol and non-zero unused bits.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/error.hpp"

namespace tavolet::base64 {

std::string encode_standard(std::span<const uint8_t> bytes);  // "+/", padded
std::string encode_url(std::span<const uint8_t> bytes);       // "-_", unpadded
Result<std::vector<uint8_t>> decode_standard(std::string_view text);
Result<std::vector<uint8_t>> decode_url(std::string_view text);

}  // namespace tavolet::base64
