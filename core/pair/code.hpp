#pragma once
// The pairing code a phone scans: one secret per pairing, the text that carries it,
// and the tag by which the phone that scanned it is found on the air.
//   tavolet://pair?v=2&s=<S>&k=<K>&n=<name>
// S: the 16-byte secret, base64url without padding; K: the first 16 bytes of SHA-256
// of the desktop's JWK text, the same; name: the computer's name, percent-encoded.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/util/error.hpp"

namespace tavolet::pair {

using Secret = std::array<uint8_t, 16>;
using Nonce = std::array<uint8_t, 16>;
using Digest = std::array<uint8_t, 32>;
using AdvertTag = std::array<uint8_t, 8>;

inline constexpr std::string_view protocol_version = "2";

struct PairingCode {
  Secret secret;
  AdvertTag tag;     // first 8 bytes of HMAC-SHA256(S, "tavolet-pair-advert")
  std::string text;  // tavolet://pair?v=2&s=…&k=…&n=…
};

// These fail only when OpenSSL does (out of memory), or the system's random source.
Result<PairingCode> make_code(const Secret& secret, std::string_view jwk, std::string_view computer_name);
// The same with a fresh secret from the system's random source.
Result<PairingCode> new_code(std::string_view jwk, std::string_view computer_name);

Result<AdvertTag> advert_tag(const Secret& secret);

// RFC 3986 percent-encoding of every byte but the unreserved characters
// (A-Z a-z 0-9 - . _ ~), with upper-case hexadecimal digits.
std::string percent_encode(std::string_view bytes);

}  // namespace tavolet::pair
