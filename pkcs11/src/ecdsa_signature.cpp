/*
 * Brings a signature, DER or already raw, to r followed by s at a fixed width, trying DER first.
 */
#include "ecdsa_signature.hpp"

#include <string>

#include <openssl/bn.h>
#include <openssl/ecdsa.h>

namespace tavolet::pkcs11 {

Result<std::vector<uint8_t>> raw_ecdsa_signature(std::span<const uint8_t> signature, std::size_t field_bytes) {
  const unsigned char* p = signature.data();
  ECDSA_SIG* parsed = signature.empty() || signature[0] != 0x30
                          ? nullptr
                          : d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(signature.size()));
  if (parsed && p == signature.data() + signature.size()) {
    std::vector<uint8_t> raw(2 * field_bytes);
    const BIGNUM* r = ECDSA_SIG_get0_r(parsed);
    const BIGNUM* s = ECDSA_SIG_get0_s(parsed);
    const int n = static_cast<int>(field_bytes);
    // BN_bn2binpad fails when the number needs more than n bytes and fills shorter ones with
    // leading zeros: a 31-byte r on P-256 gets one.
    const bool fits = !BN_is_zero(r) && !BN_is_zero(s) && BN_bn2binpad(r, raw.data(), n) == n &&
                      BN_bn2binpad(s, raw.data() + field_bytes, n) == n;
    ECDSA_SIG_free(parsed);
    if (!fits) return fail("the signature's r or s does not fit the curve");
    return raw;
  }
  ECDSA_SIG_free(parsed);
  // Raw input may itself begin with 0x30; when it does not parse as exactly one DER value, its
  // length decides here.
  if (signature.size() == 2 * field_bytes) return std::vector<uint8_t>(signature.begin(), signature.end());
  return fail("the signature is neither DER nor " + std::to_string(2 * field_bytes) + " bytes of r and s (" +
              std::to_string(signature.size()) + " bytes)");
}

}  // namespace tavolet::pkcs11
