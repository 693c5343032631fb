#pragma once
// The pair request the desktop writes to the phone, and what one exchange has to keep
// to check the reply: the request's bytes exactly as written and the code's secret.
//   {"desktopKey":"<JWK text>","nonce":"<16 bytes, standard Base64>","pcName":"<name>","type":"pair"}
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/pair/code.hpp"
#include "core/util/error.hpp"

namespace tavolet::pair {

// Compact JSON, members in ascending order.
std::string pair_request(std::string_view jwk, std::span<const uint8_t, 16> nonce, std::string_view pc_name);

struct Exchange {
  std::string request;  // the bytes written to the phone
  Secret secret;        // the code's S
  std::string pc_name;
  std::string jwk;
};

// An exchange for this code, with a fresh nonce from the system's random source.
Result<Exchange> new_exchange(const PairingCode& code, std::string_view jwk, std::string_view pc_name);

}  // namespace tavolet::pair
