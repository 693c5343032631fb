/*
 * Builds the text of a pairing code and the tag that belongs to it. new_code() draws a secret and
 * hands it to make_code(), which hashes the JWK, derives the tag through advert_tag() and joins
 * the parts into the link. Failures of OpenSSL or of the random source come back as errors,
 * without a partial code.
 */
#include "core/pair/code.hpp"

#include <algorithm>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "core/util/base64.hpp"
#include "core/util/os_random.hpp"

namespace tavolet::pair {
namespace {

constexpr std::string_view advert_label = "tavolet-pair-advert";

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::string percent_encode(std::string_view bytes) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // The worst case is three characters for each byte; a space, for example, becomes %20.
  out.reserve(bytes.size() * 3);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (unreserved(b)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 0xF]);
    }
  }
  return out;
}

Result<AdvertTag> advert_tag(const Secret& secret) {
  uint8_t mac[EVP_MAX_MD_SIZE] = {};
  unsigned int size = 0;
  const bool made = HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
                         reinterpret_cast<const unsigned char*>(advert_label.data()), advert_label.size(), mac,
                         &size) != nullptr &&
                    size == SHA256_DIGEST_LENGTH;
  AdvertTag tag{};
  std::copy_n(mac, tag.size(), tag.begin());
  // The tag keeps only 8 of the 32 bytes; the rest, also derived from the secret, is wiped from
  // the stack on success and failure alike.
  OPENSSL_cleanse(mac, sizeof mac);
  if (!made) return fail("cannot compute HMAC-SHA256: OpenSSL failed");
  return tag;
}

Result<PairingCode> make_code(const Secret& secret, std::string_view jwk, std::string_view computer_name) {
  uint8_t digest[SHA256_DIGEST_LENGTH] = {};
  unsigned int size = 0;
  if (EVP_Digest(jwk.data(), jwk.size(), digest, &size, EVP_sha256(), nullptr) != 1 || size != sizeof digest)
    return fail("cannot compute SHA-256: OpenSSL failed");
  auto tag = advert_tag(secret);
  if (!tag) return std::unexpected(tag.error());
  PairingCode code{secret, *tag, {}};
  // Encoding the name keeps its characters from being read as link syntax: "A&B" becomes A%26B and
  // cannot start another parameter. Only the first 16 of the digest's 32 bytes go in.
  code.text = "tavolet://pair?v=" + std::string(protocol_version) + "&s=" + base64::encode_url(secret) +
              "&k=" + base64::encode_url(std::span<const uint8_t>(digest, 16)) +
              "&n=" + percent_encode(computer_name);
  return code;
}

Result<PairingCode> new_code(std::string_view jwk, std::string_view computer_name) {
  Secret secret{};
  if (auto drawn = os_random(secret); !drawn) return std::unexpected(drawn.error());
  auto code = make_code(secret, jwk, computer_name);
  // The result carries its own copy of the secret, so this local one is wiped before returning,
  // even when make_code() failed.
  OPENSSL_cleanse(secret.data(), secret.size());
  return code;
}

}  // namespace tavolet::pair
