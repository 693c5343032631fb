#pragma once
// What the desktop writes back to the phone once it has judged a reply whose mac
// matched (a write with response to the request characteristic), compact JSON with
// members in ascending order:
//   {"error":"<message>","mac":"<HMAC(S, refused ‖ T ‖ L(error))>","type":"refused"}
//   {"mac":"<HMAC(S, paired ‖ T)>","proof":"<ECDSA by the desktop key over
//    SHA-256(desktop ‖ T), DER>","type":"paired"}
// (macs and proof in standard Base64; labels and T as in macs.hpp).
#include <string>
#include <string_view>

#include "core/pair/code.hpp"
#include "core/pair/desktop_key.hpp"
#include "core/util/error.hpp"

namespace tavolet::pair {

// Fail only when OpenSSL does.
Result<std::string> refused_outcome(const Secret& secret, const Digest& transcript, std::string_view message);
Result<std::string> paired_outcome(const Secret& secret, const Digest& transcript, const DesktopKey& key);

}  // namespace tavolet::pair
