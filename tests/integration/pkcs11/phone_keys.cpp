/*
 * Makes EC keys and self-signed certificates, signs digests as a phone would, and checks results
 * with OpenSSL independently of the module. Signatures leave sign_digest as DER, whereas
 * verify_raw_signature takes the r||s form of PKCS#11 and rebuilds the DER that OpenSSL expects.
 * expected_parts takes a certificate apart into the encoded values a test can compare with the
 * module's attributes. The i2d functions of OpenSSL share one helper, and most OpenSSL objects are
 * held by unique_ptr.
 */
#include "phone_keys.hpp"

#include <cstdio>
#include <memory>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace tavolet::testing {
namespace {

// One deleter for three types: the overload is chosen by the pointer's type.
struct Free {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};

std::unique_ptr<X509, Free> parse(std::span<const uint8_t> der) {
  // d2i_X509 moves the pointer it is given past what it read, so it gets a copy. The result is
  // null when the bytes are no certificate.
  const unsigned char* p = der.data();
  return std::unique_ptr<X509, Free>(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Works for any i2d function: called with null it returns the length, called again it writes. The
// second call advances `p`, which is why the vector's own pointer is not handed over.
template <class T, class Encode>
std::vector<uint8_t> encode(const T* value, Encode i2d) {
  std::vector<uint8_t> out(static_cast<std::size_t>(i2d(value, nullptr)));
  unsigned char* p = out.data();
  i2d(value, &p);
  return out;
}

}  // namespace

Key read_private_key(const std::string& pem_path) {
  std::FILE* f = std::fopen(pem_path.c_str(), "r");
  if (!f) throw std::runtime_error("cannot open " + pem_path);
  Key key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  // Closed before the key is checked, so the file is released on the failing path too.
  std::fclose(f);
  if (!key) throw std::runtime_error("cannot read " + pem_path);
  return key;
}

Key make_ec_key(const std::string& curve) { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve.c_str())); }

std::vector<uint8_t> certificate_for(EVP_PKEY* key, const std::string& common_name) {
  std::unique_ptr<X509, Free> x(X509_new());
  X509_set_version(x.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 4242);
  // Valid from an hour ago, so a clock slightly behind does not see a certificate from the future;
  // it ends 365 days from now.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 365L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Tavolet tests"), -1, -1, 0);
  // Given as UTF-8 with its byte length, so a name like "Zoë" survives. An empty name adds no CN
  // at all, leaving O as the whole subject.
  if (!common_name.empty())
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.data()),
                               static_cast<int>(common_name.size()), -1, 0);
  // Issuer and subject are the same name, and the key below signs its own certificate. `name`
  // still belongs to the certificate and is not freed here.
  X509_set_issuer_name(x.get(), name);
  X509_set_pubkey(x.get(), key);
  // Must come last, because the signature covers all the fields set above.
  if (X509_sign(x.get(), key, EVP_sha256()) <= 0) throw std::runtime_error("cannot sign the certificate");
  return encode(x.get(), i2d_X509);
}

// No hash is configured on the context, so OpenSSL signs the digest bytes as they are.
std::vector<uint8_t> sign_digest(EVP_PKEY* key, std::span<const uint8_t> digest) {
  std::unique_ptr<EVP_PKEY_CTX, Free> ctx(EVP_PKEY_CTX_new(key, nullptr));
  std::size_t length = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &length, digest.data(), digest.size()) != 1)
    throw std::runtime_error("cannot sign");
  std::vector<uint8_t> signature(length);
  if (EVP_PKEY_sign(ctx.get(), signature.data(), &length, digest.data(), digest.size()) != 1)
    throw std::runtime_error("cannot sign");
  // The first call gave an upper bound. DER integers vary in length, so a P-256 signature has room
  // for 72 bytes but often takes 70 or 71.
  signature.resize(length);
  return signature;
}

bool verify_raw_signature(std::span<const uint8_t> certificate_der, std::span<const uint8_t> digest,
                          std::span<const uint8_t> raw_signature) {
  auto x = parse(certificate_der);
  // r and s have equal width, so an odd length cannot be split; an empty signature is turned down
  // here as well.
  if (!x || raw_signature.empty() || raw_signature.size() % 2) return false;
  const int half = static_cast<int>(raw_signature.size() / 2);
  std::unique_ptr<ECDSA_SIG, Free> sig(ECDSA_SIG_new());
  // Splits in the middle, 64 bytes into 32 and 32. ECDSA_SIG_set0 takes ownership of both numbers,
  // so they are freed with `sig`.
  ECDSA_SIG_set0(sig.get(), BN_bin2bn(raw_signature.data(), half, nullptr),
                 BN_bin2bn(raw_signature.data() + half, half, nullptr));
  auto der = encode(sig.get(), i2d_ECDSA_SIG);
  std::unique_ptr<EVP_PKEY_CTX, Free> ctx(EVP_PKEY_CTX_new(X509_get0_pubkey(x.get()), nullptr));
  // Compared with 1 because OpenSSL returns 0 for a wrong signature and a negative value for an
  // error, which would count as true.
  return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_verify(ctx.get(), der.data(), der.size(), digest.data(), digest.size()) == 1;
}

std::vector<uint8_t> sha(int bits, std::span<const uint8_t> data) {
  // Any size other than 256 or 384 gives SHA-512.
  const EVP_MD* md = bits == 256 ? EVP_sha256() : bits == 384 ? EVP_sha384() : EVP_sha512();
  std::vector<uint8_t> out(static_cast<std::size_t>(EVP_MD_get_size(md)));
  EVP_Digest(data.data(), data.size(), out.data(), nullptr, md, nullptr);
  return out;
}

ExpectedParts expected_parts(std::span<const uint8_t> certificate_der) {
  auto x = parse(certificate_der);
  if (!x) throw std::runtime_error("not a certificate");
  ExpectedParts parts;
  EVP_PKEY* key = X509_get0_pubkey(x.get());
  char group[64] = {};
  EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr);
  // The group name, such as "prime256v1", is looked up as a short name to get the curve's
  // identifier. The object comes from OpenSSL's built-in table and is not freed.
  ASN1_OBJECT* curve = OBJ_nid2obj(OBJ_sn2nid(group));
  parts.ec_params = encode(curve, i2d_ASN1_OBJECT);
  // Ample for the longest point used: uncompressed P-521 takes 1 + 2 * 66 = 133 bytes.
  unsigned char point[200];
  std::size_t length = 0;
  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &length);
  ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
  // Wraps the point once more in DER: the 65 bytes of a P-256 point become 67, with tag 0x04 and
  // length 0x41 in front. The point's own first byte is also 0x04, there marking the uncompressed
  // form.
  ASN1_OCTET_STRING_set(octets, point, static_cast<int>(length));
  parts.ec_point = encode(octets, i2d_ASN1_OCTET_STRING);
  ASN1_OCTET_STRING_free(octets);
  parts.subject = encode(X509_get_subject_name(x.get()), i2d_X509_NAME);
  parts.issuer = encode(X509_get_issuer_name(x.get()), i2d_X509_NAME);
  // The whole DER INTEGER with tag and length, not the bare number: serial 4242 becomes 02 02 10
  // 92.
  parts.serial = encode(X509_get0_serialNumber(x.get()), i2d_ASN1_INTEGER);
  return parts;
}

}  // namespace tavolet::testing
