#pragma once
// The holder of the SAD secret: computes token MACs, issues SAD tokens and
// validates them. Immutable after construction; shared by all requests without a lock.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sad/sad_token.hpp"
#include "core/util/error.hpp"

namespace tavolet {

class SadManager {
 public:
  explicit SadManager(std::span<const uint8_t> secret);

  // HMAC-SHA-256 over nonce || device_id bytes || expires_at (8 bytes, big-endian).
  std::array<uint8_t, 32> compute_mac(std::span<const uint8_t, 32> nonce, std::string_view device_id,
                                      uint64_t expires_at) const;

  // Token text bound to device_id, valid for 120 s. Fails only when the random
  // source or the clock does; no token is issued then.
  Result<std::string> issue(std::string_view device_id) const;
  Result<SadToken> validate(std::string_view token, std::string_view device_id) const;
  Result<void> validate_token(const SadToken& token, std::string_view device_id) const;

 private:
  std::vector<uint8_t> secret_;
};

}  // namespace tavolet
