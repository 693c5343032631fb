// Fuzzes the certificate reader with arbitrary bytes: it never fails badly, what it
// reads of a certificate makes a credentials/info reply that is valid JSON, and a key
// that can check ECDSA signatures refuses bytes that are not one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/cert/certificate.hpp"
#include "core/cert/signature_check.hpp"
#include "core/csc/credential_info.hpp"
#include "core/json/json.hpp"
#include "core/util/utf8.hpp"
#include "tests/fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> der(data, size);
  auto certificate = tavolet::cert::read_certificate(der);
  std::string reply = tavolet::credential_info_reply(der, certificate, true, true);
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(tavolet::json::parse_value(reply).has_value(), bytes);
  if (!certificate) {
    FUZZ_CHECK(reply.find(R"("status":"disabled")") != std::string::npos, reply);
    return 0;
  }
  FUZZ_CHECK(!certificate->serial_hex.empty() && certificate->serial_hex.find_first_not_of("-0123456789ABCDEF") ==
                                                     std::string::npos,
             certificate->serial_hex);
  FUZZ_CHECK(tavolet::utf8::valid(certificate->subject_dn) && tavolet::utf8::valid(certificate->issuer_dn),
             bytes);
  if (auto key = tavolet::cert::EcdsaKey::of(certificate->key)) {
    FUZZ_CHECK(certificate->key.curve_oid.has_value(), bytes);
    FUZZ_CHECK(!key->verifies(der.first(std::min<size_t>(size, 32)), der), bytes);
  }
  return 0;
}
