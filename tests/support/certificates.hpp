#pragma once
// Self-signed X.509 certificates made at test run time with OpenSSL, as DER, and
// what the openssl command prints about them.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tavolet::testing {

struct CertificateSpec {
  std::string key = "P-256";  // "P-256", "P-384", "P-521" or "RSA-2048"
  std::filesystem::path key_pem{};  // a private key (PEM) to certify instead of a new one of kind `key`
  std::string common_name{};   // UTF-8; empty: no CN in the subject
  std::string organization{};  // UTF-8; empty: none
  uint64_t serial = 1;
  std::chrono::seconds not_before = std::chrono::hours(-1);  // from now
  std::chrono::seconds not_after = std::chrono::hours(24 * 365);
};

std::vector<uint8_t> make_certificate(const CertificateSpec& spec);

// `openssl x509 -noout -subject -issuer -serial -dates` with RFC 2253 names (UTF-8
// kept) and ISO 8601 dates, as name -> value ("subject", "issuer", "serial",
// "notBefore", "notAfter"). The DER goes through a file in `scratch`.
std::map<std::string, std::string> openssl_describe(const std::vector<uint8_t>& der,
                                                    const std::filesystem::path& scratch);

}  // namespace tavolet::testing
