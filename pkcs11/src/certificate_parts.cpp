/*
 * Takes a DER certificate apart with OpenSSL. One path re-encodes names, serial number and key
 * information as separate DER values and hashes the key bits into an id; the other accepts only an
 * EC key on a listed curve and returns its curve and point. Both start at parse and read the key
 * through key_bits, whose result borrows memory from the parsed certificate, so the certificate
 * must outlive it.
 */
#include "certificate_parts.hpp"

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

namespace tavolet::pkcs11 {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr parse(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (x && p != der.data() + der.size()) x.reset();  // trailing bytes: not exactly one certificate
  return x;
}

// Asks i2d for the length first, then lets it write into a buffer of that size. An empty result
// means that the value could not be encoded.
template <class T, class Encode>
std::vector<uint8_t> encode(const T* value, Encode i2d) {
  int length = i2d(value, nullptr);
  if (length <= 0) return {};
  std::vector<uint8_t> out(static_cast<std::size_t>(length));
  // i2d advances the pointer it is given, so it gets a copy and not the vector's own.
  unsigned char* p = out.data();
  i2d(value, &p);
  return out;
}

// The subject public key's bits (for EC keys the encoded point), and its algorithm.
struct KeyBits {
  std::span<const uint8_t> bits;
  const X509_ALGOR* algorithm = nullptr;
};
// A null algorithm in the result marks a key that could not be read; signing_key tests for it.
KeyBits key_bits(X509* x) {
  const unsigned char* bits = nullptr;
  int length = 0;
  X509_ALGOR* algorithm = nullptr;
  if (X509_PUBKEY_get0_param(nullptr, &bits, &length, &algorithm, X509_get_X509_PUBKEY(x)) != 1 || length < 0) return {};
  return {{bits, static_cast<std::size_t>(length)}, algorithm};
}

struct Curve {
  int nid;
  // Bytes for one coordinate, rounded up: 521 bits need 66 bytes, as 65 hold only 520.
  std::size_t field_bytes;
  std::string_view name;
};
constexpr std::array<Curve, 3> curves{{
    {NID_X9_62_prime256v1, 32, "P-256"},
    {NID_secp384r1, 48, "P-384"},
    {NID_secp521r1, 66, "P-521"},
}};

struct OctetStringFree {
  void operator()(ASN1_OCTET_STRING* s) const { ASN1_OCTET_STRING_free(s); }
};

// The bytes as a DER OCTET STRING, or nothing when OpenSSL cannot encode them.
std::vector<uint8_t> octet_string(std::span<const uint8_t> bytes) {
  std::unique_ptr<ASN1_OCTET_STRING, OctetStringFree> s(ASN1_OCTET_STRING_new());
  if (!s || ASN1_OCTET_STRING_set(s.get(), bytes.data(), static_cast<int>(bytes.size())) != 1) return {};
  return encode(s.get(), i2d_ASN1_OCTET_STRING);
}

}  // namespace

std::optional<CertificateParts> certificate_parts(std::span<const uint8_t> der) {
  auto x = parse(der);
  if (!x) return std::nullopt;
  CertificateParts parts;
  parts.subject = encode(X509_get_subject_name(x.get()), i2d_X509_NAME);
  parts.issuer = encode(X509_get_issuer_name(x.get()), i2d_X509_NAME);
  parts.serial = encode(X509_get0_serialNumber(x.get()), i2d_ASN1_INTEGER);
  parts.public_key_info = encode(X509_get_X509_PUBKEY(x.get()), i2d_X509_PUBKEY);
  auto key = key_bits(x.get());
  // Room for the longest digest first, then cut to what was written: 20 bytes for SHA-1, none if
  // hashing failed.
  parts.key_id.resize(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_Digest(key.bits.data(), key.bits.size(), parts.key_id.data(), &length, EVP_sha1(), nullptr) != 1) length = 0;
  parts.key_id.resize(length);
  return parts;
}

Result<EcKey> signing_key(std::span<const uint8_t> der) {
  auto x = parse(der);
  if (!x) return fail("the stored bytes are not a certificate");
  auto key = key_bits(x.get());
  if (!key.algorithm) return fail("the certificate's key cannot be read");
  const ASN1_OBJECT* algorithm = nullptr;
  int parameter_type = 0;
  const void* parameter = nullptr;
  X509_ALGOR_get0(&algorithm, &parameter_type, &parameter, key.algorithm);
  if (OBJ_obj2nid(algorithm) != NID_X9_62_id_ecPublicKey) return fail("the certificate's key is not an EC key");
  // Only a named curve has an object identifier as its parameter, so the cast below depends on
  // this check.
  if (parameter_type != V_ASN1_OBJECT) return fail("the certificate's EC key is not on a named curve");
  const auto* curve_oid = static_cast<const ASN1_OBJECT*>(parameter);
  const int nid = OBJ_obj2nid(curve_oid);
  const Curve* curve = nullptr;
  for (const auto& c : curves)
    if (c.nid == nid) curve = &c;
  if (!curve) return fail("the certificate's EC key is on an unsupported curve (not P-256, P-384 or P-521)");
  // An uncompressed point is 0x04 followed by x and y: 1 + 2 * 32 = 65 bytes on P-256, 133 on
  // P-521.
  if (key.bits.size() != 1 + 2 * curve->field_bytes || key.bits[0] != 0x04)
    return fail("the certificate's EC point is not an uncompressed point on " + std::string(curve->name));
  EcKey ec;
  ec.params = encode(curve_oid, i2d_ASN1_OBJECT);
  ec.point = octet_string(key.bits);
  if (ec.params.empty() || ec.point.empty()) return fail("the certificate's EC key cannot be encoded");
  ec.field_bytes = curve->field_bytes;
  return ec;
}

}  // namespace tavolet::pkcs11
