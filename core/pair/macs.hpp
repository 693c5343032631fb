#pragma once
// Every MAC and digest of pairing, each over an ASCII label (no terminator) followed
// by fixed-size parts as they are and variable ones framed as L(x): x's byte length
// as 4 bytes, unsigned big-endian, then x. HMAC is HMAC-SHA256 keyed with the code's
// 16-byte S; nonces are the 16 raw bytes. Each fails only when OpenSSL does.
#include <cstdint>
#include <span>
#include <string_view>

#include "core/pair/code.hpp"
#include "core/util/error.hpp"

namespace tavolet::pair {

// HMAC(S, "tavolet-pair-v2 request" ‖ L(desktopKey) ‖ L(nonce) ‖ L(pcName))
Result<Digest> request_mac(const Secret& secret, std::string_view jwk, const Nonce& nonce, std::string_view pc_name);
// HMAC(S, "tavolet-pair-v2 wait" ‖ L(nonce))
Result<Digest> wait_mac(const Secret& secret, const Nonce& nonce);
// T = SHA-256("tavolet-pair-v2 transcript" ‖ L(desktopKey) ‖ L(nonce) ‖ L(pcName) ‖
//             L(deviceId) ‖ L(certificate DER)): over the values, never a message's bytes.
Result<Digest> transcript_digest(std::string_view jwk, const Nonce& nonce, std::string_view pc_name,
                                 std::string_view device_id, std::span<const uint8_t> certificate_der);
// HMAC(S, "tavolet-pair-v2 reply" ‖ T)
Result<Digest> reply_mac(const Secret& secret, const Digest& transcript);
// SHA-256("tavolet-pair-v2 proof" ‖ T): what the phone's certificate key signs.
Result<Digest> proof_digest(const Digest& transcript);
// HMAC(S, "tavolet-pair-v2 declined" ‖ L(nonce) ‖ L(error)), the error text as sent.
Result<Digest> declined_mac(const Secret& secret, const Nonce& nonce, std::string_view error);
// HMAC(S, "tavolet-pair-v2 refused" ‖ T ‖ L(error))
Result<Digest> refused_mac(const Secret& secret, const Digest& transcript, std::string_view error);
// HMAC(S, "tavolet-pair-v2 paired" ‖ T)
Result<Digest> paired_mac(const Secret& secret, const Digest& transcript);
// SHA-256("tavolet-pair-v2 desktop" ‖ T): what the desktop key signs in a paired outcome.
Result<Digest> desktop_proof_digest(const Digest& transcript);

// Whether `given` is exactly `expected`, compared in constant time.
bool same_mac(std::span<const uint8_t> given, const Digest& expected);

}  // namespace tavolet::pair
