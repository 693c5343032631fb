/*
 * Tells whether two certificates share a public key by parsing each key with OpenSSL and comparing
 * the parsed keys, not their bytes.
 */
#include "core/pair/same_key.hpp"

#include <memory>
#include <string>
#include <string_view>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "core/cert/certificate.hpp"

namespace tavolet::pair {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Result<Key> public_key(std::span<const uint8_t> der, std::string_view which) {
  auto certificate = cert::read_certificate(der);
  if (!certificate) return fail("the " + std::string(which) + " certificate is not one DER X.509 certificate");
  const auto& info = certificate->key.info_der;
  // d2i_PUBKEY advances the pointer it is given, so it gets a separate cursor.
  const unsigned char* cursor = info.data();
  Key key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(info.size())), EVP_PKEY_free);
  // A failed parse would otherwise leave entries in the thread's OpenSSL error queue for later
  // calls to find.
  ERR_clear_error();
  if (!key) return fail("the " + std::string(which) + " certificate's key cannot be read");
  return key;
}

}  // namespace

Result<bool> same_public_key(std::span<const uint8_t> old_der, std::span<const uint8_t> new_der) {
  auto old_key = public_key(old_der, "old");
  if (!old_key) return std::unexpected(old_key.error());
  auto new_key = public_key(new_der, "new");
  if (!new_key) return std::unexpected(new_key.error());
  const int same = EVP_PKEY_eq(old_key->get(), new_key->get());
  ERR_clear_error();
  // EVP_PKEY_eq also returns 0 or a negative value, for instance for keys of different types;
  // those count as another key, not as an error.
  return same == 1;
}

}  // namespace tavolet::pair
