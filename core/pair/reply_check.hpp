#pragma once
// The checks of a phone's whole reply to a pair request. The reply is one JSON object:
//   {"certificate":"<DER, standard Base64>","deviceId":"<id>","mac":"<standard Base64>",
//    "proof":"<standard Base64>","type":"pair"}
// or {"error":"<text>","type":"pair"} when the phone declines.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/pair/code.hpp"
#include "core/util/error.hpp"

namespace tavolet::pair {

inline constexpr std::size_t device_id_max_size = 128;

struct PairedPhone {
  std::string device_id;
  std::vector<uint8_t> certificate_der;
  std::string common_name;  // the certificate's CN, else the device_id; shown as outside text
};

// Checks in this order, each failure with its own message:
// - at most reply_max_size bytes of UTF-8 holding one JSON object with string members
//   and "type":"pair" ("The phone's reply is not valid: …");
// - an "error" member: "The phone declined: <its text, shown as outside text on one line>";
// - "deviceId" of 1 to 128 bytes without control characters, and every other member
//   present, the Base64 ones decodable ("The phone's reply is not valid: …");
// - "mac" equal to HMAC-SHA256(S, T) in constant time ("The phone's reply was not
//   made for this code");
// - "certificate" exactly one DER X.509 certificate with an EC key on P-256, P-384 or
//   P-521 ("The phone's certificate cannot be used: …");
// - "proof" an ECDSA signature of T by that key, DER or r‖s ("The phone's proof of
//   its key does not verify").
// `request` is the request's bytes exactly as written.
Result<PairedPhone> check_reply(std::string_view request, const Secret& secret, std::string_view reply);

}  // namespace tavolet::pair
