/*
 * Builds the pair request and the exchange kept beside it. new_exchange draws the nonce first,
 * because pair_request puts it under the MAC and into the JSON alike. A failure of either step
 * returns its error before an Exchange exists.
 */
#include "core/pair/request.hpp"

#include "core/json/json.hpp"
#include "core/pair/macs.hpp"
#include "core/util/base64.hpp"
#include "core/util/os_random.hpp"

namespace tavolet::pair {

Result<std::string> pair_request(const Secret& secret, std::string_view jwk, const Nonce& nonce,
                                 std::string_view pc_name) {
  auto mac = request_mac(secret, jwk, nonce, pc_name);
  if (!mac) return std::unexpected(mac.error());
  std::string out;
  json::Writer(out)
      .begin_object()
      .key("desktopKey").string(jwk)
      .key("mac").string(base64::encode_standard(*mac))
      .key("nonce").string(base64::encode_standard(nonce))
      .key("pcName").string(pc_name)
      .key("type").string("pair")
      .end_object();
  return out;
}

Result<Exchange> new_exchange(const PairingCode& code, std::string_view jwk, std::string_view pc_name) {
  Nonce nonce{};
  if (auto drawn = os_random(nonce); !drawn) return std::unexpected(drawn.error());
  auto request = pair_request(code.secret, jwk, nonce, pc_name);
  if (!request) return std::unexpected(request.error());
  // The views are copied into strings, so the exchange does not depend on the caller's buffers; it
  // also holds its own copy of the secret.
  return Exchange{std::move(*request), code.secret, nonce, std::string(pc_name), std::string(jwk)};
}

}  // namespace tavolet::pair
