#pragma once
// The DER pieces of a phone's certificate that its token objects carry, and the EC key
// the phone signs with (named curves P-256, P-384, P-521 with an uncompressed point).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/util/error.hpp"

namespace tavolet::pkcs11 {

struct CertificateParts {
  std::vector<uint8_t> subject;          // Name
  std::vector<uint8_t> issuer;           // Name
  std::vector<uint8_t> serial;           // INTEGER
  std::vector<uint8_t> public_key_info;  // SubjectPublicKeyInfo
  std::vector<uint8_t> key_id;           // SHA-1 of the subject public key's bits
};

struct EcKey {
  std::vector<uint8_t> params;  // the curve's OBJECT IDENTIFIER
  std::vector<uint8_t> point;   // OCTET STRING holding the uncompressed point
  std::size_t field_bytes = 0;  // 32, 48 or 66: the size of r and of s
};

// Nothing when the bytes are not exactly one certificate.
std::optional<CertificateParts> certificate_parts(std::span<const uint8_t> der);

// The certificate's key when the phone can sign with it here; the error says why not.
Result<EcKey> signing_key(std::span<const uint8_t> der);

}  // namespace tavolet::pkcs11
