/*
 * Signs digests with one EVP key and turns the signatures into Base64 text, as DER or as bare r
 * and s. The public signing methods all go through sign(), which reports failure as an empty
 * vector; that becomes an empty string, so callers must check for it. The key is settled in the
 * constructor and freed in the destructor.
 */
#include "signer.hpp"

#include <cstdio>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/pem.h>

namespace fake_bluez {

Signer::Signer(const std::string& key_pem_path) {
  if (key_pem_path.empty()) {
    key_ = EVP_EC_gen("P-256");
  } else if (std::FILE* f = std::fopen(key_pem_path.c_str(), "r")) {
    key_ = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
  }
  // Reached with a null key when the file cannot be opened, holds no readable key, or generation
  // failed.
  if (!key_) throw std::runtime_error("cannot load or make the signing key");
}

Signer::~Signer() { EVP_PKEY_free(key_); }

std::vector<uint8_t> Signer::sign(const std::vector<uint8_t>& digest) const {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_, nullptr);
  std::vector<uint8_t> signature;
  size_t length = 0;
  // The first call, without a buffer, gives only the upper bound; the second sets the real length,
  // which for DER can be shorter, hence the second resize.
  if (ctx && EVP_PKEY_sign_init(ctx) == 1 &&
      EVP_PKEY_sign(ctx, nullptr, &length, digest.data(), digest.size()) == 1) {
    signature.resize(length);
    if (EVP_PKEY_sign(ctx, signature.data(), &length, digest.data(), digest.size()) == 1)
      signature.resize(length);
    else
      signature.clear();
  }
  EVP_PKEY_CTX_free(ctx);
  return signature;
}

std::string Signer::sign_base64(const std::vector<uint8_t>& digest) const { return base64_standard(sign(digest)); }

std::string Signer::sign_full_length_base64(const std::vector<uint8_t>& digest) const {
  constexpr std::size_t longest = 72;
  // 72 is 2 header bytes plus twice 2 + 33. ECDSA takes a fresh random nonce each time, so signing
  // again changes the length; roughly one try in four fits.
  for (;;) {
    auto der = sign(digest);
    if (der.empty() || der.size() == longest) return base64_standard(der);
  }
}

std::string Signer::sign_raw_base64(const std::vector<uint8_t>& digest) const {
  auto der = sign(digest);
  // d2i moves the pointer it is given, so it gets a copy.
  const unsigned char* cursor = der.data();
  ECDSA_SIG* signature = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size()));
  std::vector<uint8_t> raw(64);
  // Small numbers are padded with leading zeros, keeping s at offset 32.
  if (!signature || BN_bn2binpad(ECDSA_SIG_get0_r(signature), raw.data(), 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(signature), raw.data() + 32, 32) != 32)
    raw.clear();
  ECDSA_SIG_free(signature);
  return base64_standard(raw);
}

std::string base64_standard(const std::vector<uint8_t>& bytes) {
  // The extra byte holds the NUL that EVP_EncodeBlock writes; resize drops it.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(n);
  return out;
}

std::optional<std::vector<uint8_t>> base64_standard_decode(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out(text.size() / 4 * 3 + 1);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as data: "YQ==" yields 3, less 2 gives 1 byte.
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

std::optional<std::vector<uint8_t>> requested_hash(const std::string& message) {
  // Matches this exact spelling only; a space after the colon gives nullopt.
  static const std::string key = "\"hash\":\"";
  auto start = message.find(key);
  if (start == std::string::npos) return std::nullopt;
  start += key.size();
  auto end = message.find('"', start);
  if (end == std::string::npos) return std::nullopt;
  return base64_standard_decode(message.substr(start, end - start));
}

}  // namespace fake_bluez
