// Fuzzes a phone's reply to a pair request, as notified pieces and as whole text: the
// pieces never give more than the largest reply, and the checks either pass with a
// usable phone or fail with one of their messages, fit to show. The request and the
// secret are the documented worked example's, so its reply passes and mutations of it
// reach every check.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/cert/certificate.hpp"
#include "core/pair/reply_check.hpp"
#include "core/pair/reply_pieces.hpp"
#include "core/pair/text.hpp"
#include "core/util/utf8.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

using tavolet::pair::Secret;

constexpr std::string_view request =
    R"({"desktopKey":"{\"crv\":\"P-256\",\"kty\":\"EC\",\"x\":\"UCQCX6rkznc4pAYFLuHBSodGVbfx8OqEaLi8n_PfmCw\",\"y\":\"nWL7Yy34t6CSph06n1kz8W2eWDQ5TdyA3fuGyllSRHg\"}","nonce":"Xgt6LNSRjzahx+gEWy2fYw==","pcName":"Zoë's laptop","type":"pair"})";
constexpr Secret secret{0x9c, 0x1f, 0x5b, 0x27, 0xe3, 0xa0, 0x4d, 0x68, 0xb2, 0xc5, 0xf0, 0x17, 0x3e, 0x8a, 0x4d, 0x91};

void check(std::string_view reply) {
  auto phone = tavolet::pair::check_reply(request, secret, reply);
  if (phone) {
    FUZZ_CHECK(!phone->device_id.empty() && phone->device_id.size() <= tavolet::pair::device_id_max_size, reply);
    FUZZ_CHECK(!tavolet::pair::has_control_character(phone->device_id), reply);
    FUZZ_CHECK(!phone->common_name.empty(), reply);
    FUZZ_CHECK(tavolet::cert::read_certificate(phone->certificate_der).has_value(), reply);
    return;
  }
  const std::string& message = phone.error().message;
  FUZZ_CHECK(message.starts_with("The phone's reply is not valid: ") || message.starts_with("The phone declined: ") ||
                 message == "The phone's reply was not made for this code" ||
                 message.starts_with("The phone's certificate cannot be used: ") ||
                 message == "The phone's proof of its key does not verify",
             message);
  FUZZ_CHECK(tavolet::utf8::valid(message), message);
  if (message.starts_with("The phone declined: ")) FUZZ_CHECK(!tavolet::pair::has_control_character(message), message);
}

}  // namespace

// The input is the reply's text, and also a series of notified values, each after a
// 2-byte big-endian length.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check(std::string_view(reinterpret_cast<const char*>(data), size));

  tavolet::pair::ReplyPieces pieces;
  for (std::size_t at = 0; at + 2 <= size;) {
    const std::size_t length = std::size_t{data[at]} << 8 | data[at + 1];
    at += 2;
    if (length > size - at) break;
    auto whole = pieces.add(std::span<const uint8_t>(data + at, length));
    at += length;
    if (!whole) {
      FUZZ_CHECK(whole.error().message.starts_with("The phone's reply is not valid: "), whole.error().message);
      return 0;
    }
    if (*whole) {
      const std::string text = pieces.text();
      FUZZ_CHECK(text.size() <= tavolet::pair::reply_max_size, "a reply longer than the limit");
      check(text);
      return 0;
    }
  }
  FUZZ_CHECK(pieces.text().empty(), "text before the reply is whole");
  return 0;
}
