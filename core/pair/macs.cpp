/*
 * Computes the keyed and plain digests that tie the pairing messages together. Each function
 * builds a Message from its own label and parts and finishes it with HMAC or SHA-256. The result
 * of transcript_digest is itself a part of the reply, proof, refused, paired and desktop messages,
 * so those cover the values in it. Both sides must use the same labels, order and framing, or
 * nothing will match.
 */
#include "core/pair/macs.hpp"

#include <limits>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace tavolet::pair {
namespace {

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A label, then parts: raw (fixed size) or framed as L(x).
class Message {
 public:
  // The label goes in without a length. No label here is the beginning of another, so messages of
  // different kinds cannot have the same bytes.
  explicit Message(std::string_view label) { raw(bytes_of(label)); }
  Message& raw(std::span<const uint8_t> part) {
    bytes_.insert(bytes_.end(), part.begin(), part.end());
    return *this;
  }
  Message& framed(std::span<const uint8_t> part) {
    // The cast below would wrap: 2^32 + 5 bytes would be framed as 5. The fault is remembered, as
    // a chained call cannot return an error, and reported by sha256 or hmac.
    if (part.size() > std::numeric_limits<uint32_t>::max()) too_long_ = true;
    const auto size = static_cast<uint32_t>(part.size());
    // Most significant byte first: 300 bytes give 00 00 01 2C. The length keeps neighbours apart,
    // so "ab" then "c" differs from "a" then "bc".
    const uint8_t length[4] = {static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
                               static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
    return raw(length).raw(part);
  }
  Message& framed(std::string_view text) { return framed(bytes_of(text)); }

  Result<Digest> sha256() const {
    if (too_long_) return fail("a value is too long to be framed");
    Digest digest{};
    unsigned int size = 0;
    if (EVP_Digest(bytes_.data(), bytes_.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
        size != digest.size())
      return fail("cannot compute SHA-256: OpenSSL failed");
    return digest;
  }
  Result<Digest> hmac(const Secret& key) const {
    if (too_long_) return fail("a value is too long to be framed");
    Digest mac{};
    unsigned int size = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes_.data(), bytes_.size(), mac.data(),
              &size) ||
        size != mac.size())
      return fail("cannot compute HMAC-SHA256: OpenSSL failed");
    return mac;
  }

 private:
  std::vector<uint8_t> bytes_;
  bool too_long_ = false;
};

}  // namespace

Result<Digest> request_mac(const Secret& secret, std::string_view jwk, const Nonce& nonce, std::string_view pc_name) {
  return Message("tavolet-pair-v2 request").framed(jwk).framed(nonce).framed(pc_name).hmac(secret);
}

Result<Digest> wait_mac(const Secret& secret, const Nonce& nonce) {
  return Message("tavolet-pair-v2 wait").framed(nonce).hmac(secret);
}

Result<Digest> transcript_digest(std::string_view jwk, const Nonce& nonce, std::string_view pc_name,
                                 std::string_view device_id, std::span<const uint8_t> certificate_der) {
  return Message("tavolet-pair-v2 transcript")
      .framed(jwk)
      .framed(nonce)
      .framed(pc_name)
      .framed(device_id)
      .framed(certificate_der)
      .sha256();
}

Result<Digest> reply_mac(const Secret& secret, const Digest& transcript) {
  // The transcript has a fixed size, so it goes in raw. Framing it would change the mac.
  return Message("tavolet-pair-v2 reply").raw(transcript).hmac(secret);
}

Result<Digest> proof_digest(const Digest& transcript) {
  return Message("tavolet-pair-v2 proof").raw(transcript).sha256();
}

Result<Digest> declined_mac(const Secret& secret, const Nonce& nonce, std::string_view error) {
  // Bound to the nonce and not to a transcript, which would need a device id and a certificate.
  return Message("tavolet-pair-v2 declined").framed(nonce).framed(error).hmac(secret);
}

Result<Digest> refused_mac(const Secret& secret, const Digest& transcript, std::string_view error) {
  return Message("tavolet-pair-v2 refused").raw(transcript).framed(error).hmac(secret);
}

Result<Digest> paired_mac(const Secret& secret, const Digest& transcript) {
  return Message("tavolet-pair-v2 paired").raw(transcript).hmac(secret);
}

Result<Digest> desktop_proof_digest(const Digest& transcript) {
  // Differs from proof_digest only in the label, so a signature by one side cannot stand in for
  // the other's.
  return Message("tavolet-pair-v2 desktop").raw(transcript).sha256();
}

bool same_mac(std::span<const uint8_t> given, const Digest& expected) {
  // The sizes are compared first because CRYPTO_memcmp reads the full length from both; a shorter
  // given would be read past its end.
  return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

}  // namespace tavolet::pair
