#pragma once
// Keys and certificates for the module's tests: a self-signed certificate for the fake
// phone's own key (so the bridge's signatures verify against what is paired), and
// OpenSSL checks of the signatures the module returns.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <openssl/evp.h>

namespace tavolet::testing {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

Key read_private_key(const std::string& pem_path);
Key make_ec_key(const std::string& curve);  // "P-256", "P-384", "P-521"

// Self-signed, with that common name (none when empty).
std::vector<uint8_t> certificate_for(EVP_PKEY* key, const std::string& common_name);

// DER ECDSA signature of a digest.
std::vector<uint8_t> sign_digest(EVP_PKEY* key, std::span<const uint8_t> digest);

// Checks a PKCS#11 signature (r||s) over `digest` with the certificate's key.
bool verify_raw_signature(std::span<const uint8_t> certificate_der, std::span<const uint8_t> digest,
                          std::span<const uint8_t> raw_signature);

std::vector<uint8_t> sha(int bits, std::span<const uint8_t> data);

// What the module must show for the certificate's key: the curve's OBJECT IDENTIFIER
// and the uncompressed point in an OCTET STRING, and the DER pieces of the certificate.
struct ExpectedParts {
  std::vector<uint8_t> ec_params, ec_point, subject, issuer, serial;
};
ExpectedParts expected_parts(std::span<const uint8_t> certificate_der);

}  // namespace tavolet::testing
