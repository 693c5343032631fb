// The ECDSA check with a certificate's key: both signature forms on each curve, the
// signatures it must refuse, and the keys that cannot check anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "core/cert/certificate.hpp"
#include "core/cert/signature_check.hpp"
#include "tests/support/certificates.hpp"
#include "tests/support/temp_home.hpp"

namespace tavolet {
namespace {

using Bytes = std::vector<uint8_t>;

// A key of one curve, its certificate's public key as read, and signatures made with it.
class Signer {
 public:
  // Makes a fresh key, writes it to pem and has a certificate made from that file, so public_key
  // comes through the certificate reader while signing uses the private key directly. Any step
  // that fails throws, which ends the test.
  Signer(const std::string& curve, const std::filesystem::path& pem)
      : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve.c_str()), EVP_PKEY_free) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(pem.c_str(), "w"), std::fclose);
    if (!key_ || !file || PEM_write_PrivateKey(file.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
      throw std::runtime_error("cannot make a key");
    // Closes the file now, since the key may still sit in the stream's buffer and make_certificate
    // needs the whole PEM on disk.
    file.reset();
    auto certificate = cert::read_certificate(testing::make_certificate({.key_pem = pem}));
    if (!certificate) throw std::runtime_error("cannot read the certificate");
    public_key = certificate->key;
    // Rounds up to whole bytes: 256 bits give 32, and 521 bits give (521 + 7) / 8 = 66.
    size = static_cast<std::size_t>(EVP_PKEY_get_bits(key_.get()) + 7) / 8;
  }

  Bytes der(const Bytes& digest) const {
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> context(EVP_PKEY_CTX_new(key_.get(), nullptr),
                                                                   EVP_PKEY_CTX_free);
    std::size_t length = 0;
    EVP_PKEY_sign_init(context.get());
    // With no output buffer this call only reports the greatest length a signature can have.
    EVP_PKEY_sign(context.get(), nullptr, &length, digest.data(), digest.size());
    Bytes out(length);
    if (EVP_PKEY_sign(context.get(), out.data(), &length, digest.data(), digest.size()) != 1)
      throw std::runtime_error("cannot sign");
    // A DER signature varies in length with the values of r and s, so the buffer is cut to what
    // was really written; spare bytes would count as trailing data.
    out.resize(length);
    return out;
  }

  // Signs in DER, then takes r and s out and writes them one after the other at a fixed width, 64
  // bytes in all for P-256 and 132 for P-521.
  Bytes raw(const Bytes& digest) const {
    Bytes signature = der(digest);
    // d2i_ECDSA_SIG moves the pointer it is given past what it read, so it gets a copy.
    const unsigned char* cursor = signature.data();
    std::unique_ptr<ECDSA_SIG, void (*)(ECDSA_SIG*)> parsed(
        d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(signature.size())), ECDSA_SIG_free);
    Bytes out(2 * size);
    // The padded form fills up with zeros on the left. Without it a small r would be shorter and s
    // would not start at offset size.
    BN_bn2binpad(ECDSA_SIG_get0_r(parsed.get()), out.data(), static_cast<int>(size));
    BN_bn2binpad(ECDSA_SIG_get0_s(parsed.get()), out.data() + size, static_cast<int>(size));
    return out;
  }

  cert::PublicKey public_key;
  std::size_t size = 0;  // bytes of r and of s

 private:
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key_;
};

// Takes the bytes by value, so the caller's signature or digest stays unchanged. The index must
// lie inside the bytes.
Bytes flip_bit(Bytes bytes, std::size_t at) {
  bytes[at] ^= 0x01;
  return bytes;
}

TEST(EcdsaKey, VerifiesDerAndRawSignaturesOverTheDigestOnly) {
  testing::TempHome home;
  struct Curve {
    std::string name;
    std::size_t digest_size;
  };
  for (const Curve& curve : {Curve{"P-256", 32}, Curve{"P-384", 48}, Curve{"P-521", 64}}) {
    SCOPED_TRACE(curve.name);
    Signer signer(curve.name, home.path() / "signer.pem");
    // A second key on the same curve, so that its signatures have the right form and fail only
    // because of the key.
    Signer stranger(curve.name, home.path() / "stranger.pem");
    auto key = cert::EcdsaKey::of(signer.public_key);
    ASSERT_TRUE(key) << key.error().message;

    Bytes digest(curve.digest_size);
    for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(i * 7 + 1);
    // Differs from digest in the last bit of its last byte, so a check that ignored the end of the
    // digest would be caught.
    const Bytes other_digest = flip_bit(digest, digest.size() - 1);
    const Bytes der = signer.der(digest), raw = signer.raw(digest);
    ASSERT_EQ(raw.size(), 2 * signer.size);
    Bytes der_with_trailing_byte = der;
    der_with_trailing_byte.push_back(0);

    struct Case {
      const char* name;
      Bytes digest;
      Bytes signature;
      bool verifies;
    };
    // The last DER byte belongs to s. Index 6 falls in r, whose value starts at index 4, or at 5
    // when the outer length takes two bytes, as it can for P-521. Dropping one raw byte leaves an
    // odd length, which cannot be split into two equal halves.
    const Case cases[] = {
        {"DER", digest, der, true},
        {"raw r and s", digest, raw, true},
        {"DER, a bit of s flipped", digest, flip_bit(der, der.size() - 1), false},
        {"DER, a bit of r flipped", digest, flip_bit(der, 6), false},
        {"raw, a bit of r flipped", digest, flip_bit(raw, 3), false},
        {"raw, a bit of s flipped", digest, flip_bit(raw, raw.size() - 1), false},
        {"DER over another digest", other_digest, der, false},
        {"raw over another digest", other_digest, raw, false},
        {"DER by another key", digest, stranger.der(digest), false},
        {"raw by another key", digest, stranger.raw(digest), false},
        {"DER with a byte after it", digest, der_with_trailing_byte, false},
        {"raw one byte short", digest, Bytes(raw.begin(), raw.end() - 1), false},
        {"nothing", digest, {}, false},
        {"neither form", digest, Bytes{'s', 'i', 'g'}, false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(key->verifies(c.digest, c.signature), c.verifies);
    }
  }
}

TEST(EcdsaKey, KeysThatCanCheckNothingSayWhy) {
  auto rsa = cert::read_certificate(testing::make_certificate({.key = "RSA-2048"}));
  ASSERT_TRUE(rsa);
  auto p256 = cert::read_certificate(testing::make_certificate({.key = "P-256"}));
  ASSERT_TRUE(p256);
  // Keeps the EC algorithm but drops the curve, so the check gets past the algorithm and stops at
  // the missing curve.
  cert::PublicKey no_named_curve = p256->key;
  no_named_curve.curve_oid.reset();

  // The curve's OID 1.2.840.10045.3.1.7 made into 1.2.840.10045.3.1.99 in the certificate.
  auto unknown_der = testing::make_certificate({.key = "P-256"});
  // The full DER element: tag 0x06, length 8, then the encoded OID, whose last number is the
  // single byte 7.
  const Bytes p256_oid = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
  auto at = std::search(unknown_der.begin(), unknown_der.end(), p256_oid.begin(), p256_oid.end());
  ASSERT_NE(at, unknown_der.end());
  // 99 is below 128 and still fits in one byte, so all DER lengths around it stay right. The
  // certificate's own signature no longer matches its content, so the test relies on
  // read_certificate not checking it.
  at[p256_oid.size() - 1] = 99;
  auto unknown_curve = cert::read_certificate(unknown_der);
  ASSERT_TRUE(unknown_curve);

  struct Case {
    const char* name;
    cert::PublicKey key;
    std::string error;
  };
  const Case cases[] = {
      {"RSA", rsa->key, "the certificate's key is not an EC key (algorithm 1.2.840.113549.1.1.1)"},
      {"EC without a named curve", no_named_curve, "the certificate's EC key has no named curve"},
      {"unknown curve", unknown_curve->key,
       "the certificate's EC key is on a curve OpenSSL does not know (1.2.840.10045.3.1.99)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = cert::EcdsaKey::of(c.key);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message, c.error);
  }
}

}  // namespace
}  // namespace tavolet
