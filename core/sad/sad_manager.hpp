#pragma once
// The holder of the SAD secret: computes token MACs, issues SAD tokens and
// validates them. Immutable after construction; shared by all requests without a lock.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sad/sad_environment.hpp"
#include "core/sad/sad_token.hpp"
#include "core/util/error.hpp"

struct evp_mac_ctx_st;  // OpenSSL's EVP_MAC_CTX

namespace tavolet {

inline constexpr uint64_t sad_lifetime_seconds = 120;

class SadManager {
 public:
  // Keeps its own copy of the secret, of any length (the HMAC key).
  explicit SadManager(std::span<const uint8_t> secret);
  SadManager(const SadManager&) = default;
  SadManager(SadManager&&) = default;
  SadManager& operator=(const SadManager&) = default;
  SadManager& operator=(SadManager&&) = default;
  ~SadManager();  // wipes the secret

  // HMAC-SHA-256 over nonce || device_id bytes || expires_at (8 bytes, big-endian).
  std::array<uint8_t, 32> compute_mac(std::span<const uint8_t, 32> nonce, std::string_view device_id,
                                      uint64_t expires_at) const;

  // Token text bound to device_id, valid for 120 s. Fails only when the random
  // source or the clock does; no token is issued then.
  Result<std::string> issue(std::string_view device_id,
                            const SadEnvironment& env = system_sad_environment()) const;
  // The decoded token when it is well-formed, bound to device_id, unexpired and
  // carries the right MAC; otherwise the first failure's message.
  Result<SadToken> validate(std::string_view token, std::string_view device_id,
                            const SadEnvironment& env = system_sad_environment()) const;
  // Device binding, then expiry, then MAC (compared in constant time).
  Result<void> validate_token(const SadToken& token, std::string_view device_id,
                              const SadEnvironment& env = system_sad_environment()) const;

 private:
  Result<std::array<uint8_t, 32>> try_mac(std::span<const uint8_t, 32> nonce, std::string_view device_id,
                                          uint64_t expires_at) const;

  std::vector<uint8_t> secret_;
  // HMAC-SHA-256 already keyed with the secret (null if that failed): each MAC starts
  // from a copy of it instead of running the key schedule again. Never modified.
  std::shared_ptr<const evp_mac_ctx_st> keyed_mac_;
};

// Compact token JSON in field order, and its base64url text.
std::string sad_token_json(const SadToken& token);
std::string sad_token_text(const SadToken& token);

}  // namespace tavolet
