#pragma once
// The pair request the desktop writes to the phone, and what one exchange keeps to
// judge the phone's answers:
//   {"desktopKey":"<JWK text>","mac":"<request_mac, standard Base64>",
//    "nonce":"<16 bytes, standard Base64>","pcName":"<name>","type":"pair"}
#include <string>
#include <string_view>

#include "core/pair/code.hpp"
#include "core/util/error.hpp"

namespace tavolet::pair {

// Compact JSON, members in ascending order. Fails only when OpenSSL does.
Result<std::string> pair_request(const Secret& secret, std::string_view jwk, const Nonce& nonce,
                                 std::string_view pc_name);

struct Exchange {
  std::string request;  // the bytes written to the phone
  Secret secret;        // the code's S
  Nonce nonce;
  std::string pc_name;
  std::string jwk;
};

// An exchange for this code, with a fresh nonce from the system's random source.
Result<Exchange> new_exchange(const PairingCode& code, std::string_view jwk, std::string_view pc_name);

}  // namespace tavolet::pair
