// What the desktop tells the phone after a reply whose mac matched, checked as the
// phone checks it (the paired outcome's proof with the key of the request's JWK),
// and how a phone paired before is told from one with another key.
#include "core/pair/outcome.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "core/cert/certificate.hpp"
#include "core/json/json.hpp"
#include "core/pair/desktop_key.hpp"
#include "core/pair/macs.hpp"
#include "core/pair/same_key.hpp"
#include "core/util/base64.hpp"
#include "tests/support/certificates.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/unit/pair/phone_double.hpp"

namespace tavolet::pair {
namespace {

namespace fs = std::filesystem;

const Secret secret{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const Digest transcript = [] {
  Digest t{};
  auto bytes = testing::from_hex("910bd36cd36abf07c14b0978a803fdf69e0738257a05a4f661d59a0c5c400e63");
  std::copy(bytes.begin(), bytes.end(), t.begin());
  return t;
}();

struct PairedOutcome {
  std::string mac, proof, type;
};

}  // namespace
}  // namespace tavolet::pair

namespace tavolet::json {
template <>
struct RecordInfo<pair::PairedOutcome> {
  static constexpr std::string_view name = "PairedOutcome";
  static constexpr auto fields =
      std::make_tuple(field("mac", &pair::PairedOutcome::mac), field("proof", &pair::PairedOutcome::proof),
                      field("type", &pair::PairedOutcome::type));
};
}  // namespace tavolet::json

namespace tavolet::pair {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using testing::verifies_with_jwk;

TEST(Outcome, RefusedCarriesTheMessageUnderItsMac) {
  auto outcome = refused_outcome(secret, transcript, "The phone's proof of its key does not verify");
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(*outcome,
            R"({"error":"The phone's proof of its key does not verify",)"
            R"("mac":"BM1mUp74lmP3kNFNM/Xk1eFjOIoz+Yars1oaYEM6alc=","type":"refused"})");
}

TEST(Outcome, PairedVerifiesWithTheDesktopKeyOfTheRequest) {
  testing::TempHome home;
  fs::copy_file(testing::example_dir() / "desktop_key.pem", home.path() / desktop_key_file);
  // As the programs make it: a key that others may read is refused.
  fs::permissions(home.path() / desktop_key_file, fs::perms::owner_read | fs::perms::owner_write);
  auto desktop = DesktopKey::load_or_create(home.path());
  ASSERT_TRUE(desktop) << desktop.error().message;
  auto outcome = paired_outcome(secret, transcript, *desktop);
  ASSERT_TRUE(outcome) << outcome.error().message;
  auto read = json::from_slice<PairedOutcome>(*outcome);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->type, "paired");
  EXPECT_EQ(*outcome, R"({"mac":")" + read->mac + R"(","proof":")" + read->proof + R"(","type":"paired"})")
      << "compact, members in ascending order";
  EXPECT_EQ(*base64::decode_standard(read->mac),
            testing::from_hex("c2e132b227d7366414f1b6f2f9b1a399ffff9c609481d6110191c577fac8db19"));
  auto proof = base64::decode_standard(read->proof);
  ASSERT_TRUE(proof);
  EXPECT_TRUE(verifies_with_jwk(desktop->jwk(), *desktop_proof_digest(transcript), *proof));

  Digest other = transcript;
  other[0] ^= 1;
  EXPECT_FALSE(verifies_with_jwk(desktop->jwk(), *desktop_proof_digest(other), *proof)) << "bound to T";
  EXPECT_FALSE(verifies_with_jwk(desktop->jwk(), transcript, *proof)) << "over the labelled digest, not T itself";
}

TEST(Outcome, TheDesktopKeySignsDigestsAsGiven) {
  testing::TempHome home;
  auto desktop = DesktopKey::load_or_create(home.path());
  ASSERT_TRUE(desktop) << desktop.error().message;
  Digest digest{};
  digest.fill(0x42);
  auto first = desktop->sign_digest(digest);
  auto second = desktop->sign_digest(digest);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(verifies_with_jwk(desktop->jwk(), digest, *first));
  EXPECT_TRUE(verifies_with_jwk(desktop->jwk(), digest, *second));
  EXPECT_EQ((*first)[0], 0x30) << "DER ECDSA-Sig-Value";
}

// The same key written with its point uncompressed and compressed.
std::vector<std::vector<uint8_t>> one_key_two_encodings(const fs::path& scratch) {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
  std::vector<std::vector<uint8_t>> certificates;
  for (const char* form : {"uncompressed", "compressed"}) {
    EXPECT_EQ(EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, form), 1);
    const fs::path pem = scratch / (std::string(form) + ".pem");
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(pem.c_str(), "w"), std::fclose);
    EXPECT_EQ(PEM_write_PrivateKey(file.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
    file.reset();
    certificates.push_back(testing::make_certificate({.key_pem = pem, .common_name = form}));
  }
  return certificates;
}

TEST(SamePublicKey, ARenewedCertificateKeepsItsKeyAnotherKeyIsAnother) {
  testing::TempHome scratch;
  const fs::path pem = scratch.path() / "phone.pem";
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
  {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(pem.c_str(), "w"), std::fclose);
    ASSERT_EQ(PEM_write_PrivateKey(file.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
  }
  const auto first = testing::make_certificate({.key_pem = pem, .common_name = "Zoë", .serial = 1});
  const auto renewed = testing::make_certificate({.key_pem = pem, .common_name = "Zoë Example", .serial = 2});
  const auto other = testing::make_certificate({.key = "P-256", .common_name = "Zoë"});
  const auto p384 = testing::make_certificate({.key = "P-384", .common_name = "Zoë"});
  const auto encodings = one_key_two_encodings(scratch.path());
  const std::vector<uint8_t> garbage{0x30, 0x03, 0x02, 0x01, 0x00};
  ASSERT_NE(*cert::read_certificate(encodings[0]).transform([](auto c) { return c.key.info_der; }),
            *cert::read_certificate(encodings[1]).transform([](auto c) { return c.key.info_der; }));

  struct Case {
    const char* what;
    const std::vector<uint8_t>& old_der;
    const std::vector<uint8_t>& new_der;
    std::optional<bool> same;  // nothing: an error
  };
  const Case cases[] = {
      {"the same certificate", first, first, true},
      {"renewed: other name and serial, the same key", first, renewed, true},
      {"the same point, compressed in the new one", encodings[0], encodings[1], true},
      {"another P-256 key", first, other, false},
      {"a key on another curve", first, p384, false},
      {"an old certificate that cannot be read", garbage, first, std::nullopt},
      {"a new certificate that cannot be read", first, garbage, std::nullopt},
  };
  for (const auto& c : cases) {
    auto same = same_public_key(c.old_der, c.new_der);
    if (!c.same) {
      EXPECT_FALSE(same) << c.what;
      continue;
    }
    ASSERT_TRUE(same) << c.what << ": " << same.error().message;
    EXPECT_EQ(*same, *c.same) << c.what;
  }
}

}  // namespace
}  // namespace tavolet::pair
