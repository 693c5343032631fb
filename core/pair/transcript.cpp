/*
 * Binds a reply to its request in two steps: transcript_digest hashes the request, device id and
 * certificate into one value, and reply_mac keys that value with the secret. A change in any of
 * the three inputs therefore changes the MAC too.
 */
#include "core/pair/transcript.hpp"

#include <memory>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace tavolet::pair {

Result<Digest> transcript_digest(std::string_view request, std::string_view device_id,
                                 std::span<const uint8_t> certificate_der) {
  struct Free {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  };
  // The zero byte marks where one field ends: without it, "ab" then "c" would hash the same as "a"
  // then "bc".
  static const unsigned char separator = 0;
  std::unique_ptr<EVP_MD_CTX, Free> context(EVP_MD_CTX_new());
  Digest digest{};
  unsigned int size = 0;
  // The chain stops at the first failing call, and a null context fails it before OpenSSL is given
  // one.
  const bool done = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1 &&
                    EVP_DigestUpdate(context.get(), request.data(), request.size()) == 1 &&
                    EVP_DigestUpdate(context.get(), &separator, 1) == 1 &&
                    EVP_DigestUpdate(context.get(), device_id.data(), device_id.size()) == 1 &&
                    EVP_DigestUpdate(context.get(), &separator, 1) == 1 &&
                    EVP_DigestUpdate(context.get(), certificate_der.data(), certificate_der.size()) == 1 &&
                    EVP_DigestFinal_ex(context.get(), digest.data(), &size) == 1;
  if (!done) return fail("cannot compute SHA-256: OpenSSL failed");
  return digest;
}

Result<Digest> reply_mac(const Secret& secret, const Digest& transcript) {
  Digest mac{};
  unsigned int size = 0;
  // HMAC returns null on failure; the size must also match, so a digest of another length is never
  // returned as the MAC.
  if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), transcript.data(), transcript.size(),
            mac.data(), &size) ||
      size != mac.size())
    return fail("cannot compute HMAC-SHA256: OpenSSL failed");
  return mac;
}

}  // namespace tavolet::pair
