// The certificate reader: what it takes from each kind of certificate, what it
// refuses, and the cached reading giving the same answers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/cert/certificate.hpp"
#include "core/cert/certificate_cache.hpp"
#include "tests/support/certificates.hpp"

namespace tavolet {
namespace {

// One kind of key and what the reader must report for it; curve_oid stays empty for RSA, which has
// no curve.
struct KeyCase {
  std::string kind;
  std::string algorithm_oid;
  std::optional<std::string> curve_oid;
  unsigned bits;
};

TEST(CertificateReader, ReadsNamesSerialDatesAndKeyOfEachKind) {
  const KeyCase cases[] = {
      {"P-256", "1.2.840.10045.2.1", "1.2.840.10045.3.1.7", 256},
      {"P-384", "1.2.840.10045.2.1", "1.3.132.0.34", 384},
      {"P-521", "1.2.840.10045.2.1", "1.3.132.0.35", 521},
      {"RSA-2048", "1.2.840.113549.1.1.1", std::nullopt, 2048},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto der = testing::make_certificate(
        {.key = c.kind, .common_name = "Zoë", .organization = "Co", .serial = 0x0abc, .not_after = std::chrono::hours(1)});
    auto certificate = cert::read_certificate(der);
    ASSERT_TRUE(certificate);
    EXPECT_EQ(certificate->common_name, "Zoë");
    EXPECT_EQ(certificate->subject_dn, "CN=Zoë,O=Co");
    EXPECT_EQ(certificate->issuer_dn, "CN=Zoë,O=Co");
    // The serial 0x0abc is written in upper case without its leading zero.
    EXPECT_EQ(certificate->serial_hex, "ABC");
    // Only not_after is set above, so this span also rests on the default start that
    // make_certificate uses.
    EXPECT_EQ(certificate->not_after - certificate->not_before, std::chrono::hours(2));
    EXPECT_EQ(certificate->key.algorithm_oid, c.algorithm_oid);
    EXPECT_EQ(certificate->key.curve_oid, c.curve_oid);
    EXPECT_EQ(certificate->key.bits, c.bits);

    // The same bytes are read twice through the cache, so the answer is checked both on a first
    // reading and on a repeated one.
    auto cached = cert::read_certificate_cached(der);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->subject_dn, certificate->subject_dn);
    EXPECT_EQ(cert::read_certificate_cached(der)->key.bits, c.bits);
  }
}

TEST(CertificateReader, RefusesWhatIsNotExactlyOneCertificate) {
  auto der = testing::make_certificate({.key = "P-256", .common_name = "phone"});
  auto with_trailing_byte = der;
  with_trailing_byte.push_back(0);
  // Without its last byte, the outer DER length promises one byte more than there is.
  auto cut_short = std::vector<uint8_t>(der.begin(), der.end() - 1);
  // The second entry is well-formed DER, a SEQUENCE holding the INTEGER 0, but no certificate. In
  // the last one each 0x30 is both a SEQUENCE tag and a length of 48, so the outer element covers
  // 50 of the 600 bytes.
  const std::vector<std::vector<uint8_t>> refused = {
      {}, {0x30, 0x03, 0x02, 0x01, 0x00}, with_trailing_byte, cut_short, std::vector<uint8_t>(600, 0x30)};
  for (const auto& bytes : refused) {
    EXPECT_FALSE(cert::read_certificate(bytes));
    EXPECT_FALSE(cert::read_certificate_cached(bytes));
  }
  // A subject without a common name is still a certificate.
  auto no_cn = cert::read_certificate(testing::make_certificate({.key = "P-256", .organization = "Only an O"}));
  ASSERT_TRUE(no_cn);
  EXPECT_FALSE(no_cn->common_name);
  // 1715500800 is 19855 whole days and 28800 seconds after the epoch, which is 08:00 UTC on 12 May
  // 2024.
  EXPECT_EQ(cert::generalized_time(std::chrono::sys_seconds(std::chrono::seconds(1715500800))), "20240512080000Z");
}

}  // namespace
}  // namespace tavolet
