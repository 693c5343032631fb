#pragma once
// What a phone's reply is bound to, and the MAC that shows it was made with the code:
//   T   = SHA-256(request bytes ‖ 0x00 ‖ deviceId (UTF-8) ‖ 0x00 ‖ certificate DER)
//   mac = HMAC-SHA256(key S, message T)
// The phone also signs T (ECDSA over the 32 bytes as a digest) with its certificate's key.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/pair/code.hpp"
#include "core/util/error.hpp"

namespace tavolet::pair {

using Digest = std::array<uint8_t, 32>;

// Both fail only when OpenSSL does (out of memory).
Result<Digest> transcript_digest(std::string_view request, std::string_view device_id,
                                 std::span<const uint8_t> certificate_der);
Result<Digest> reply_mac(const Secret& secret, const Digest& transcript);

}  // namespace tavolet::pair
