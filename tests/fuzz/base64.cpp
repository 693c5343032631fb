// Fuzzes the strict Base64 codec: whatever either decoder accepts is canonical (it
// encodes back to the same text), and encoding any bytes decodes back to them.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/util/base64.hpp"
#include "tests/fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavolet;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto bytes = base64::decode_standard(text)) {
    FUZZ_CHECK(base64::encode_standard(*bytes) == text, text);
    FUZZ_CHECK(text.size() % 4 == 0, text);
  } else {
    FUZZ_CHECK(!bytes.error().message.empty(), text);
  }
  if (auto bytes = base64::decode_url(text)) {
    FUZZ_CHECK(base64::encode_url(*bytes) == text, text);
    FUZZ_CHECK(text.find('=') == std::string_view::npos, text);
  } else {
    FUZZ_CHECK(!bytes.error().message.empty(), text);
  }

  std::span<const uint8_t> raw(data, size);
  auto standard = base64::encode_standard(raw);
  auto back = base64::decode_standard(standard);
  FUZZ_CHECK(back && std::equal(back->begin(), back->end(), raw.begin(), raw.end()), standard);
  auto url = base64::encode_url(raw);
  auto url_back = base64::decode_url(url);
  FUZZ_CHECK(url_back && std::equal(url_back->begin(), url_back->end(), raw.begin(), raw.end()), url);
  // Each alphabet's text is refused by the other decoder exactly when it uses a
  // symbol (or padding) that the other alphabet lacks.
  bool url_only = url.find_first_of("-_") != std::string::npos;
  FUZZ_CHECK(base64::decode_standard(url).has_value() == (!url_only && url.size() % 4 == 0), url);
  return 0;
}
