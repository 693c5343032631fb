#include "core/pair/request.hpp"

#include <array>

#include "core/json/json.hpp"
#include "core/util/base64.hpp"
#include "core/util/os_random.hpp"

namespace tavolet::pair {

std::string pair_request(std::string_view jwk, std::span<const uint8_t, 16> nonce, std::string_view pc_name) {
  std::string out;
  json::Writer(out)
      .begin_object()
      .key("desktopKey").string(jwk)
      .key("nonce").string(base64::encode_standard(nonce))
      .key("pcName").string(pc_name)
      .key("type").string("pair")
      .end_object();
  return out;
}

Result<Exchange> new_exchange(const PairingCode& code, std::string_view jwk, std::string_view pc_name) {
  std::array<uint8_t, 16> nonce{};
  if (auto drawn = os_random(nonce); !drawn) return std::unexpected(drawn.error());
  return Exchange{pair_request(jwk, nonce, pc_name), code.secret, std::string(pc_name), std::string(jwk)};
}

}  // namespace tavolet::pair
