#pragma once
// The judgement of the phone's whole reply to a pair request. The reply is one JSON
// object, either
//   {"certificate":"<DER, standard Base64>","deviceId":"<id>","mac":"<HMAC(S, reply ‖ T)>",
//    "proof":"<ECDSA over SHA-256(proof ‖ T), DER or r‖s>","type":"pair"}
// or, when the phone declines,
//   {"error":"<text>","mac":"<HMAC(S, declined ‖ L(nonce) ‖ L(error))>","type":"pair"}
// (macs in standard Base64; labels and T as in macs.hpp).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/pair/code.hpp"
#include "core/pair/request.hpp"
#include "core/util/error.hpp"

namespace tavolet::pair {

inline constexpr std::size_t device_id_max_size = 128;
inline constexpr std::size_t declined_text_max_size = 256;

struct PairedPhone {
  std::string device_id;
  std::vector<uint8_t> certificate_der;
  std::string common_name;  // the certificate's CN, else the device_id; shown as outside text, on one line
};

// Every check passed.
struct Accepted {
  PairedPhone phone;
  Digest transcript;
};
// A declined reply whose mac matched. `text` is the phone's, shown as outside text on one line, at most
// declined_text_max_size bytes (a longer one cut at a character, "…" ending it), or
// "no reason given".
struct Declined {
  std::string text;
};
// The reply's mac matched but a later check failed: the desktop tells the phone with
// refused_outcome(…, transcript, message) and ends with the message.
struct Refused {
  std::string message;
  Digest transcript;
};
using Verdict = std::variant<Accepted, Declined, Refused>;

// In this order:
// - at most 65,536 bytes of UTF-8 holding one JSON object, no member twice, the
//   members below strings, "type" "pair"; with "error": "mac" too; else "deviceId",
//   "certificate", "mac" and "proof", the certificate and the mac standard Base64
//   (an error "The phone's reply is not valid: …");
// - the mac against the exchange, in constant time (an error "The phone's reply was
//   not made for this code"); a declined reply whose mac matches is Declined;
// - Refused, each with its message: "deviceId" of 1 to 128 bytes without control
//   characters ("The phone's reply is not valid: deviceId …"); "certificate" exactly
//   one DER X.509 certificate with an EC key on P-256, P-384 or P-521 ("The phone's
//   certificate cannot be used: …"); "proof" standard Base64 ("The phone's reply is
//   not valid: proof is not standard Base64") and an ECDSA signature by that key of
//   proof_digest(T) ("The phone's proof of its key does not verify");
// - else Accepted.
// An error means nothing is to be told to the phone.
Result<Verdict> judge_reply(const Exchange& exchange, std::string_view reply);

}  // namespace tavolet::pair
