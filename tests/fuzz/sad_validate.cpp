// Fuzzes SadManager::validate under a fixed clock. The input is either a token text
// as a client would send it, or the JSON inside a token (encoded here), each with the
// device identifier to expect. Whatever validates must be bound to that device,
// unexpired and correctly signed; a token re-signed with the right MAC must validate
// exactly when it is bound to the device and unexpired.
// Input: one byte (odd: the payload is token JSON), the device identifier up to the
// first line feed, then the payload.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "core/sad/sad_manager.hpp"
#include "core/util/base64.hpp"
#include "core/util/utf8.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

using namespace tavolet;

constexpr uint64_t fixed_now = 1'700'000'000;

class FixedEnvironment final : public SadEnvironment {
 public:
  Result<uint64_t> now() const override { return fixed_now; }
  Result<void> random(std::span<uint8_t> out) const override {
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7 + 1);
    return {};
  }
};

const SadManager& manager() {
  static const SadManager m(std::vector<uint8_t>(32, 0x42));
  return m;
}

void check_accepted(const SadToken& token, std::string_view device_id) {
  FUZZ_CHECK(token.device_id == device_id, token.device_id);
  FUZZ_CHECK(token.expires_at >= fixed_now, token.device_id);
  FUZZ_CHECK(manager().compute_mac(token.nonce, token.device_id, token.expires_at) == token.hmac, token.device_id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FixedEnvironment env;
  if (size == 0) return 0;
  bool raw_json = data[0] & 1;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto newline = rest.find('\n');
  if (newline == std::string_view::npos) return 0;
  std::string device_id(rest.substr(0, newline));
  std::string payload(rest.substr(newline + 1));

  std::string text = raw_json ? base64::encode_url(std::span(reinterpret_cast<const uint8_t*>(payload.data()),
                                                             payload.size()))
                              : payload;
  if (auto token = manager().validate(text, device_id, env)) check_accepted(*token, device_id);

  if (!raw_json) return 0;
  auto parsed = json::from_slice<SadToken>(payload);
  if (!parsed) return 0;
  SadToken token = *parsed;
  token.hmac = manager().compute_mac(token.nonce, token.device_id, token.expires_at);
  auto result = manager().validate(sad_token_text(token), device_id, env);
  bool should_pass = token.device_id == device_id && token.expires_at >= fixed_now;
  FUZZ_CHECK(result.has_value() == should_pass, result ? std::string_view("accepted") : result.error().message);
  if (result) check_accepted(*result, device_id);
  else if (token.device_id != device_id) FUZZ_CHECK(result.error().message == "SAD device_id mismatch", result.error().message);
  else FUZZ_CHECK(result.error().message == "SAD token expired", result.error().message);

  // A token issued now validates for its own device. (Device identifiers reach
  // issue() from JSON strings, so they are valid UTF-8.)
  if (!utf8::valid(device_id)) return 0;
  auto issued = manager().issue(device_id, env);
  FUZZ_CHECK(issued.has_value(), device_id);
  auto again = manager().validate(*issued, device_id, env);
  FUZZ_CHECK(again.has_value(), *issued);
  return 0;
}
