// Fuzzes what a phone notifies after a pair request, as notified values and as a whole
// reply's text: a wait signal counts as valid only when it is exactly this exchange's,
// the pieces never give more than the largest reply, and the judgement either accepts
// a usable phone, gives a declined text or a refusal fit to show, or fails with one of
// its messages. The exchange is the documented worked example's, so its reply passes
// and mutations of it reach every check.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/cert/certificate.hpp"
#include "core/pair/macs.hpp"
#include "core/pair/reply_check.hpp"
#include "core/pair/reply_pieces.hpp"
#include "core/pair/text.hpp"
#include "core/pair/wait_signal.hpp"
#include "core/util/utf8.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

namespace pair = tavolet::pair;

constexpr std::string_view jwk =
    R"({"crv":"P-256","kty":"EC","x":"UCQCX6rkznc4pAYFLuHBSodGVbfx8OqEaLi8n_PfmCw","y":"nWL7Yy34t6CSph06n1kz8W2eWDQ5TdyA3fuGyllSRHg"})";
constexpr std::string_view pc_name = "Zoë's laptop";
constexpr pair::Secret secret{0x9c, 0x1f, 0x5b, 0x27, 0xe3, 0xa0, 0x4d, 0x68,
                              0xb2, 0xc5, 0xf0, 0x17, 0x3e, 0x8a, 0x4d, 0x91};
constexpr pair::Nonce nonce{0x5e, 0x0b, 0x7a, 0x2c, 0xd4, 0x91, 0x8f, 0x36,
                            0xa1, 0xc7, 0xe8, 0x04, 0x5b, 0x2d, 0x9f, 0x63};

const pair::Exchange& exchange() {
  static const pair::Exchange made{*pair::pair_request(secret, jwk, nonce, pc_name), secret, nonce,
                                   std::string(pc_name), std::string(jwk)};
  return made;
}

bool fit_to_show(std::string_view text) {
  return tavolet::utf8::valid(text) && !tavolet::pair::has_control_character(text);
}

void check(std::string_view reply) {
  auto verdict = pair::judge_reply(exchange(), reply);
  if (!verdict) {
    const std::string& message = verdict.error().message;
    FUZZ_CHECK(message.starts_with("The phone's reply is not valid: ") ||
                   message == "The phone's reply was not made for this code",
               message);
    FUZZ_CHECK(tavolet::utf8::valid(message), message);
    return;
  }
  if (const auto* accepted = std::get_if<pair::Accepted>(&*verdict)) {
    const auto& phone = accepted->phone;
    FUZZ_CHECK(!phone.device_id.empty() && phone.device_id.size() <= pair::device_id_max_size, reply);
    FUZZ_CHECK(!pair::has_control_character(phone.device_id), reply);
    FUZZ_CHECK(!phone.common_name.empty() && fit_to_show(phone.common_name), reply);
    FUZZ_CHECK(tavolet::cert::read_certificate(phone.certificate_der).has_value(), reply);
    FUZZ_CHECK(accepted->transcript == *pair::transcript_digest(jwk, nonce, pc_name, phone.device_id,
                                                                 phone.certificate_der),
               reply);
  } else if (const auto* declined = std::get_if<pair::Declined>(&*verdict)) {
    FUZZ_CHECK(!declined->text.empty() && declined->text.size() <= pair::declined_text_max_size, reply);
    FUZZ_CHECK(fit_to_show(declined->text), declined->text);
  } else {
    const std::string& message = std::get<pair::Refused>(*verdict).message;
    FUZZ_CHECK(message.starts_with("The phone's reply is not valid: deviceId ") ||
                   message == "The phone's reply is not valid: proof is not standard Base64" ||
                   message.starts_with("The phone's certificate cannot be used: ") ||
                   message == "The phone's proof of its key does not verify",
               message);
    FUZZ_CHECK(fit_to_show(message), message);
  }
}

void check_wait_signal(std::span<const uint8_t> notification) {
  if (pair::read_wait_signal(exchange(), notification) != pair::WaitSignal::valid) return;
  const auto mac = *pair::wait_mac(secret, nonce);
  FUZZ_CHECK(notification.size() == pair::wait_signal_size &&
                 std::equal(mac.begin(), mac.end(), notification.begin() + 4),
             "a wait signal that is not this exchange's");
}

}  // namespace

// The input is the reply's text, and also a series of notified values, each after a
// 2-byte big-endian length.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check(std::string_view(reinterpret_cast<const char*>(data), size));

  pair::ReplyPieces pieces;
  for (std::size_t at = 0; at + 2 <= size;) {
    const std::size_t length = std::size_t{data[at]} << 8 | data[at + 1];
    at += 2;
    if (length > size - at) break;
    const std::span<const uint8_t> notification(data + at, length);
    at += length;
    check_wait_signal(notification);
    if (pair::read_wait_signal(exchange(), notification) != pair::WaitSignal::not_one) continue;
    auto whole = pieces.add(notification);
    if (!whole) {
      FUZZ_CHECK(whole.error().message.starts_with("The phone's reply is not valid: "), whole.error().message);
      return 0;
    }
    if (*whole) {
      const std::string text = pieces.text();
      FUZZ_CHECK(text.size() <= pair::reply_max_size, "a reply longer than the limit");
      check(text);
      return 0;
    }
  }
  FUZZ_CHECK(pieces.text().empty(), "text before the reply is whole");
  return 0;
}
