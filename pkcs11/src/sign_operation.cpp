/*
 * Turns the data collected by a signing operation into a digest plus the OID naming its hash. One
 * table links length, OID and OpenSSL function, and both the prehashed and the hashing mechanisms
 * look it up by length.
 */
#include "sign_operation.hpp"

#include <algorithm>

#include <openssl/evp.h>

namespace tavolet::pkcs11 {
namespace {

struct Sha2 {
  std::size_t length;
  std::string_view oid;
  const EVP_MD* (*md)();
};
constexpr std::array<Sha2, 4> sha2{{
    {28, "2.16.840.1.101.3.4.2.4", EVP_sha224},
    {32, "2.16.840.1.101.3.4.2.1", EVP_sha256},
    {48, "2.16.840.1.101.3.4.2.2", EVP_sha384},
    {64, "2.16.840.1.101.3.4.2.3", EVP_sha512},
}};

const Sha2* by_length(std::size_t length) {
  for (const auto& h : sha2)
    if (h.length == length) return &h;
  return nullptr;
}

}  // namespace

bool is_signing_mechanism(CK_MECHANISM_TYPE type) {
  return std::find(signing_mechanisms.begin(), signing_mechanisms.end(), type) != signing_mechanisms.end();
}

std::expected<Digest, CK_RV> SignOperation::digest() const {
  // The caller has already hashed, and length alone picks the algorithm: 32 bytes are labelled
  // SHA-256, while 20 bytes give CKR_DATA_LEN_RANGE.
  if (mechanism_ == CKM_ECDSA) {
    const Sha2* h = by_length(data_.size());
    if (!h) return std::unexpected(CK_RV{CKR_DATA_LEN_RANGE});
    return Digest{data_, h->oid};
  }
  // These three lengths are all in the table, so `h` is not null here.
  const Sha2* h = by_length(mechanism_ == CKM_ECDSA_SHA256 ? 32 : mechanism_ == CKM_ECDSA_SHA384 ? 48 : 64);
  Digest d{std::vector<uint8_t>(h->length), h->oid};
  unsigned int length = 0;
  if (EVP_Digest(data_.data(), data_.size(), d.bytes.data(), &length, h->md(), nullptr) != 1 || length != h->length)
    return std::unexpected(CK_RV{CKR_FUNCTION_FAILED});
  return d;
}

}  // namespace tavolet::pkcs11
