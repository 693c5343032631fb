#pragma once
// What the bridge reads from a paired phone's signing certificate (DER, X.509),
// parsed with OpenSSL. Bytes that are not exactly one certificate give nothing.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavolet::cert {

struct PublicKey {
  std::string algorithm_oid;             // e.g. 1.2.840.10045.2.1 (EC), 1.2.840.113549.1.1.1 (RSA)
  std::optional<std::string> curve_oid;  // the named curve of an EC key
  unsigned bits = 0;                     // 0 when the key cannot be decoded
  std::vector<uint8_t> info_der;         // the whole SubjectPublicKeyInfo, DER
};

struct Certificate {
  std::string subject_dn;  // RFC 4514, most significant RDN last, non-ASCII kept as UTF-8
  std::string issuer_dn;
  std::optional<std::string> common_name;  // the subject's (last) CN, UTF-8
  std::string serial_hex;                  // upper-case hexadecimal without leading zeros
  std::chrono::sys_seconds not_before;
  std::chrono::sys_seconds not_after;
  PublicKey key;
};

std::optional<Certificate> read_certificate(std::span<const uint8_t> der);

// "YYYYMMDDHHMMSSZ" (UTC).
std::string generalized_time(std::chrono::sys_seconds time);

}  // namespace tavolet::cert
