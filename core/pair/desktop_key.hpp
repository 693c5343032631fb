#pragma once
// The desktop's own P-256 key pair, kept in <data dir>/.desktop_key as PKCS#8 PEM,
// readable and writable by its owner only. Made on first use and never overwritten:
// two programs making it at the same moment both end up with the one that got there
// first. Its public key, as JWK text, is what paired phones know this desktop by; its
// private key, kept in memory while the object lives, signs the paired outcome.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/pair/code.hpp"
#include "core/util/error.hpp"

struct evp_pkey_st;

namespace tavolet::pair {

inline constexpr const char* desktop_key_file = ".desktop_key";

class DesktopKey {
 public:
  // The key in the file, made first when there is none (the directory must exist).
  // Errors name the file: "Cannot use <path>: <reason>". A symbolic link, and a file
  // that another user owns or others may read or write, are refused (the reason says
  // what to do), never read.
  static Result<DesktopKey> load_or_create(const std::filesystem::path& data_dir);

  // {"crv":"P-256","kty":"EC","x":"…","y":"…"}: compact, members in this order, the
  // coordinates as 32 bytes each in base64url without padding.
  const std::string& jwk() const { return jwk_; }

  // ECDSA with the private key over `digest` taken as given (not hashed again), as a
  // DER ECDSA-Sig-Value. Fails only when OpenSSL does.
  Result<std::vector<uint8_t>> sign_digest(const Digest& digest) const;

 private:
  DesktopKey(std::string jwk, std::shared_ptr<evp_pkey_st> key) : jwk_(std::move(jwk)), key_(std::move(key)) {}
  std::string jwk_;
  std::shared_ptr<evp_pkey_st> key_;
};

}  // namespace tavolet::pair
