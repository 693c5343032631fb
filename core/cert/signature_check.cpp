/*
 * Decodes a certificate's EC public key once and then checks ECDSA signatures of ready-made
 * digests with it. EcdsaKey::of takes the key from its SubjectPublicKeyInfo and works out how many
 * bytes r and s take. EcdsaKey::verifies tries the signature as DER first, and only if that fails
 * and the length fits does it re-encode the bytes from r‖s and try again. Both clear the thread's
 * OpenSSL errors on return.
 */
#include "core/cert/signature_check.hpp"

#include <climits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace tavolet::cert {
namespace {

constexpr std::string_view ec_public_key_oid = "1.2.840.10045.2.1";

// The pointer type picks the overload, so one deleter serves every OpenSSL object here.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// Nothing is left behind in OpenSSL's per-thread error queue.
struct ClearErrors {
  ~ClearErrors() { ERR_clear_error(); }
};

// No hash is set on the context, so the digest goes in as it is. Negative results are errors and
// count as a mismatch.
bool verifies_der(EVP_PKEY* key, std::span<const uint8_t> digest, std::span<const uint8_t> der) {
  static const unsigned char nothing = 0;  // OpenSSL wants a pointer even for no bytes
  Owned<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  return context && EVP_PKEY_verify_init(context.get()) == 1 &&
         EVP_PKEY_verify(context.get(), der.empty() ? &nothing : der.data(), der.size(),
                         digest.empty() ? &nothing : digest.data(), digest.size()) == 1;
}

// r‖s, halves of equal size, as an ECDSA-Sig-Value.
std::optional<std::vector<uint8_t>> der_of_raw(std::span<const uint8_t> raw) {
  // The one caller passes 2 * curve_size_ bytes, so the length is even: 64 bytes split into 32 and
  // 32.
  const int half = static_cast<int>(raw.size() / 2);
  Owned<BIGNUM> r(BN_bin2bn(raw.data(), half, nullptr));
  Owned<BIGNUM> s(BN_bin2bn(raw.data() + half, half, nullptr));
  Owned<ECDSA_SIG> signature(ECDSA_SIG_new());
  // ECDSA_SIG_set0 takes r and s over only when it succeeds; until then the Owned pointers still
  // free them.
  if (!r || !s || !signature || ECDSA_SIG_set0(signature.get(), r.get(), s.get()) != 1) return std::nullopt;
  (void)r.release();  // the signature owns them now
  (void)s.release();
  // A null pointer makes i2d_ECDSA_SIG allocate the buffer itself.
  unsigned char* der = nullptr;
  int size = i2d_ECDSA_SIG(signature.get(), &der);
  if (size <= 0) return std::nullopt;
  Owned<unsigned char> owned(der);
  return std::vector<uint8_t>(der, der + size);
}

}  // namespace

Result<EcdsaKey> EcdsaKey::of(const PublicKey& key) {
  ClearErrors clear_errors;
  if (key.algorithm_oid != ec_public_key_oid)
    return fail("the certificate's key is not an EC key (algorithm " + key.algorithm_oid + ")");
  if (!key.curve_oid) return fail("the certificate's EC key has no named curve");
  Owned<EVP_PKEY> decoded;
  // d2i_PUBKEY takes its length as a long.
  if (!key.info_der.empty() && key.info_der.size() <= static_cast<std::size_t>(LONG_MAX)) {
    const unsigned char* cursor = key.info_der.data();
    decoded.reset(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(key.info_der.size())));
  }
  const int bits = decoded ? EVP_PKEY_get_bits(decoded.get()) : 0;
  if (!decoded || EVP_PKEY_get_base_id(decoded.get()) != EVP_PKEY_EC || bits <= 0)
    return fail("the certificate's EC key is on a curve OpenSSL does not know (" + *key.curve_oid + ")");
  std::shared_ptr<EVP_PKEY> shared(decoded.release(), Free{});
  // Rounds bits up to whole bytes: 256 gives 32, 521 gives 66.
  return EcdsaKey(std::move(shared), (static_cast<std::size_t>(bits) + 7) / 8);
}

bool EcdsaKey::verifies(std::span<const uint8_t> digest, std::span<const uint8_t> signature) const {
  ClearErrors clear_errors;
  if (verifies_der(key_.get(), digest, signature)) return true;
  if (signature.size() != 2 * curve_size_) return false;
  auto der = der_of_raw(signature);
  return der && verifies_der(key_.get(), digest, *der);
}

}  // namespace tavolet::cert
