#pragma once
// The content of a SAD token; its text form is base64url (unpadded) of its compact JSON.
#include <array>
#include <cstdint>
#include <string>

#include "core/json/json.hpp"

namespace tavolet {

struct SadToken {
  std::array<uint8_t, 32> nonce{};
  std::string device_id;
  uint64_t expires_at = 0;
  std::array<uint8_t, 32> hmac{};
};

}  // namespace tavolet

namespace tavolet::json {
template <>
struct RecordInfo<SadToken> {
  static constexpr std::string_view name = "SadToken";
  static constexpr auto fields =
      std::make_tuple(field("nonce", &SadToken::nonce), field("device_id", &SadToken::device_id),
                      field("expires_at", &SadToken::expires_at), field("hmac", &SadToken::hmac));
};
}  // namespace tavolet::json
