/*
 * Reads one DER-encoded X.509 certificate into a plain Certificate value through OpenSSL, and
 * formats a time as text. read_certificate() parses the bytes and passes the parts of the X509
 * object to the helpers. An empty optional from a helper rejects the whole certificate, except for
 * the common name, which may be absent. What OpenSSL allocates is held in Owned, so early returns
 * free it, and the results are copies that outlive it. This is parsing only: signatures and
 * validity dates are not judged.
 */
#include "core/cert/certificate.hpp"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <ctime>
#include <memory>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

namespace tavolet::cert {
namespace {

// The overload is picked by pointer type. Character buffers here come from OpenSSL's allocator and
// must go back through OPENSSL_free, not free() or delete.
struct Free {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(char* p) const { OPENSSL_free(p); }
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

std::optional<std::string> distinguished_name(const X509_NAME* name) {
  Owned<BIO> out(BIO_new(BIO_s_mem()));
  if (!out) return std::nullopt;
  // The RFC 2253 flags would escape each byte above 127; with that bit masked out, "é" stays UTF-8
  // instead of becoming "\C3\A9".
  constexpr unsigned long flags = XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB;
  if (X509_NAME_print_ex(out.get(), name, 0, flags) < 0) return std::nullopt;
  char* data = nullptr;
  long size = BIO_get_mem_data(out.get(), &data);
  // The memory BIO owns the data and does not end it with a null, so the text is copied by length.
  return std::string(data, static_cast<std::size_t>(size));
}

std::optional<std::string> common_name(const X509_NAME* name) {
  int index = -1;
  // Each search resumes after the previous hit, so the last common name wins: with entries 1 and 3
  // the calls give 1, 3, then a negative value, and index stays 3.
  for (int next; (next = X509_NAME_get_index_by_NID(name, NID_commonName, index)) >= 0;) index = next;
  if (index < 0) return std::nullopt;
  unsigned char* utf8 = nullptr;
  int size = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
  if (size < 0) return std::nullopt;
  Owned<unsigned char> owned(utf8);
  return std::string(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(size));
}

std::optional<std::string> serial_hex(const ASN1_INTEGER* serial) {
  Owned<BIGNUM> number(ASN1_INTEGER_to_BN(serial, nullptr));
  if (!number) return std::nullopt;
  Owned<char> hex(BN_bn2hex(number.get()));
  if (!hex) return std::nullopt;
  std::string text(hex.get());
  // BN_bn2hex writes whole bytes, so leading zeros are cut while a sign is kept: "0A1B" becomes
  // "A1B" and "-05" becomes "-5". All zeros give "0".
  std::size_t sign = text.starts_with('-') ? 1 : 0;
  std::size_t first = text.find_first_not_of('0', sign);
  if (first == std::string::npos) return "0";
  return text.substr(0, sign) + text.substr(first);
}

std::optional<std::chrono::sys_seconds> time_of(const ASN1_TIME* time) {
  std::tm tm{};
  // The null test matters: ASN1_TIME_to_tm would take a null pointer to mean the current time.
  if (!time || ASN1_TIME_to_tm(time, &tm) != 1) return std::nullopt;
  // timegm reads the fields as UTC, where mktime would apply the local time zone.
  return std::chrono::sys_seconds(std::chrono::seconds(timegm(&tm)));
}

std::string oid_text(const ASN1_OBJECT* object) {
  char text[128];
  int size = OBJ_obj2txt(text, sizeof text, object, 1);
  // OBJ_obj2txt returns the full length even when it had to truncate, so a size of 128 or more
  // means a cut-off text, and an empty one is returned instead.
  if (size < 0 || static_cast<std::size_t>(size) >= sizeof text) return {};
  return text;
}

std::optional<PublicKey> public_key(X509* x509) {
  const X509_PUBKEY* key = X509_get_X509_PUBKEY(x509);
  X509_ALGOR* algorithm = nullptr;
  if (!key || X509_PUBKEY_get0_param(nullptr, nullptr, nullptr, &algorithm, key) != 1 || !algorithm)
    return std::nullopt;
  const ASN1_OBJECT* algorithm_oid = nullptr;
  int parameter_type = 0;
  const void* parameter = nullptr;
  X509_ALGOR_get0(&algorithm_oid, &parameter_type, &parameter, algorithm);
  PublicKey out;
  out.algorithm_oid = oid_text(algorithm_oid);
  // Only an EC key whose parameters name a curve has a curve OID to record.
  if (OBJ_obj2nid(algorithm_oid) == NID_X9_62_id_ecPublicKey && parameter_type == V_ASN1_OBJECT)
    out.curve_oid = oid_text(static_cast<const ASN1_OBJECT*>(parameter));
  // A key that OpenSSL cannot decode does not reject the certificate; its size is just not filled
  // in.
  if (const EVP_PKEY* decoded = X509_get0_pubkey(x509))
    out.bits = static_cast<unsigned>(std::max(0, EVP_PKEY_get_bits(decoded)));
  unsigned char* info = nullptr;
  // Given a null pointer, i2d_X509_PUBKEY allocates the buffer itself and leaves `info` at its
  // start.
  if (int size = i2d_X509_PUBKEY(key, &info); size > 0) {
    Owned<unsigned char> owned(info);
    out.info_der.assign(info, info + size);
  }
  return out;
}

// Parsing leaves nothing behind in OpenSSL's per-thread error queue.
struct ClearErrors {
  ~ClearErrors() { ERR_clear_error(); }
};

}  // namespace

std::optional<Certificate> read_certificate(std::span<const uint8_t> der) {
  // Declared first, so destroyed last: the queue is cleared after the X509 object has been
  // released.
  ClearErrors clear_errors;
  if (der.empty() || der.size() > static_cast<std::size_t>(LONG_MAX)) return std::nullopt;
  const unsigned char* cursor = der.data();
  // d2i_X509 moves `cursor` past what it consumed. A 900-byte certificate in a 901-byte span
  // leaves it one byte short of the end, and the input is refused below.
  Owned<X509> x509(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  // Exactly one certificate: nothing may follow it.
  if (!x509 || cursor != der.data() + der.size()) return std::nullopt;

  Certificate out;
  auto subject = distinguished_name(X509_get_subject_name(x509.get()));
  auto issuer = distinguished_name(X509_get_issuer_name(x509.get()));
  auto serial = serial_hex(X509_get0_serialNumber(x509.get()));
  auto not_before = time_of(X509_get0_notBefore(x509.get()));
  auto not_after = time_of(X509_get0_notAfter(x509.get()));
  auto key = public_key(x509.get());
  if (!subject || !issuer || !serial || !not_before || !not_after || !key) return std::nullopt;
  out.subject_dn = std::move(*subject);
  out.issuer_dn = std::move(*issuer);
  out.common_name = common_name(X509_get_subject_name(x509.get()));
  out.serial_hex = std::move(*serial);
  out.not_before = *not_before;
  out.not_after = *not_after;
  out.key = std::move(*key);
  return out;
}

std::string generalized_time(std::chrono::sys_seconds time) {
  std::time_t t = time.time_since_epoch().count();
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[48];
  // tm_year counts from 1900 and tm_mon from 0, hence the additions: the epoch gives
  // "19700101000000Z".
  int size = std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(text, static_cast<std::size_t>(std::max(size, 0)));
}

}  // namespace tavolet::cert
