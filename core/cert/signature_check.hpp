#pragma once
// ECDSA verification with a certificate's public key, over a digest taken as given
// (pre-hashed: the bytes are not hashed again).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/cert/certificate.hpp"
#include "core/util/error.hpp"

struct evp_pkey_st;

namespace tavolet::cert {

class EcdsaKey {
 public:
  // The key of a certificate, or why it can check nothing: it is not an EC key, has
  // no named curve, or its curve is one OpenSSL does not know.
  static Result<EcdsaKey> of(const PublicKey& key);

  // Whether `signature` is an ECDSA signature of `digest` by this key, given as an
  // ECDSA-Sig-Value (DER) or as r and s side by side, each of the curve's size.
  bool verifies(std::span<const uint8_t> digest, std::span<const uint8_t> signature) const;

 private:
  EcdsaKey(std::shared_ptr<evp_pkey_st> key, std::size_t curve_size) : key_(std::move(key)), curve_size_(curve_size) {}
  std::shared_ptr<evp_pkey_st> key_;
  std::size_t curve_size_;  // bytes of r, and of s, in the raw form
};

}  // namespace tavolet::cert
