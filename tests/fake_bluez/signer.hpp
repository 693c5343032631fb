#pragma once
// The fake phone's key: ECDSA P-256 over the received digest, DER (or r‖s), standard Base64.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <openssl/evp.h>

namespace fake_bluez {

class Signer {
 public:
  explicit Signer(const std::string& key_pem_path);  // empty path: a throw-away key
  ~Signer();
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;
  std::string sign_base64(const std::vector<uint8_t>& digest) const;
  std::string sign_raw_base64(const std::vector<uint8_t>& digest) const;  // r and s, 32 bytes each
  // DER of the longest form (72 bytes: r and s both with their top bit set), signed again
  // until it comes out so; a client that needs every signature the same length can rely on it.
  std::string sign_full_length_base64(const std::vector<uint8_t>& digest) const;
  EVP_PKEY* key() const { return key_; }

 private:
  std::vector<uint8_t> sign(const std::vector<uint8_t>& digest) const;
  EVP_PKEY* key_ = nullptr;
};

std::string base64_standard(const std::vector<uint8_t>& bytes);
std::optional<std::vector<uint8_t>> base64_standard_decode(const std::string& text);
// The decoded "hash" member of a sign request message, if it has one.
std::optional<std::vector<uint8_t>> requested_hash(const std::string& message);

}  // namespace fake_bluez
