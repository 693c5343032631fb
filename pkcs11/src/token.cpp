/*
 * Converts a phone's stored certificate into an immutable token whose attributes are ready-made
 * byte strings. make_token derives the serial number and label first, then builds the certificate
 * object and, if a signing key can be read, the public and private key objects. The builders stack
 * their own attributes on those of common and key_common, so a shared attribute is changed in one
 * place. Searches go through TokenObject::matches, which compares those stored bytes directly with
 * the caller's template.
 */
#include "token.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include <openssl/evp.h>

#include "certificate_parts.hpp"
#include "core/cert/certificate.hpp"
#include "core/util/outside_text.hpp"
#include "log.hpp"
#include "sign_operation.hpp"

namespace tavolet::pkcs11 {
namespace {

std::vector<uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }
std::vector<uint8_t> boolean(bool value) { return {static_cast<uint8_t>(value ? CK_TRUE : CK_FALSE)}; }
// Copies the value in the machine's own byte order and width, the form in which a PKCS#11 caller
// passes a CK_ULONG; matches can then compare plain bytes.
std::vector<uint8_t> ulong(CK_ULONG value) {
  std::vector<uint8_t> out(sizeof value);
  std::memcpy(out.data(), &value, sizeof value);
  return out;
}
// One value holding the mechanisms back to back, as the attribute is an array of
// CK_MECHANISM_TYPE; its count is the length divided by the element size.
std::vector<uint8_t> allowed_mechanisms() {
  std::vector<uint8_t> out(sizeof(CK_MECHANISM_TYPE) * signing_mechanisms.size());
  std::memcpy(out.data(), signing_mechanisms.data(), out.size());
  return out;
}

// Hashing gives a device_id of whatever length a fixed-size serial that stays the same between
// runs. The first 8 digest bytes give 16 digits, exactly the width of the serialNumber field in
// CK_TOKEN_INFO; a byte 0xA7 becomes "A7".
std::string serial_number(std::string_view device_id) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(device_id.data(), device_id.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned i = 0; i < 8 && i < length; ++i) {
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 15];
  }
  return out;
}

// What every object of the token has.
std::vector<Attribute> common(CK_OBJECT_CLASS object_class, const std::string& label, const std::vector<uint8_t>& id) {
  return {
      {CKA_CLASS, ulong(object_class)}, {CKA_TOKEN, boolean(true)},        {CKA_PRIVATE, boolean(false)},
      {CKA_MODIFIABLE, boolean(false)}, {CKA_COPYABLE, boolean(false)},    {CKA_DESTROYABLE, boolean(false)},
      {CKA_LABEL, bytes(label)},        {CKA_ID, id},
  };
}

TokenObject certificate_object(std::span<const uint8_t> der, const CertificateParts& parts, const std::string& label) {
  auto a = common(CKO_CERTIFICATE, label, parts.key_id);
  unsigned char sha1[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(der.data(), der.size(), sha1, &length, EVP_sha1(), nullptr);
  // Attributes with an empty value are still present: a lookup finds them with length 0 instead of
  // reporting an unknown type. The check value is the first three bytes of the certificate's
  // SHA-1.
  a.insert(a.end(), {
                        {CKA_CERTIFICATE_TYPE, ulong(CKC_X_509)},
                        {CKA_TRUSTED, boolean(false)},
                        {CKA_CERTIFICATE_CATEGORY, ulong(1)},  // token user
                        {CKA_CHECK_VALUE, std::vector<uint8_t>(sha1, sha1 + std::min(3u, length))},
                        {CKA_START_DATE, {}},
                        {CKA_END_DATE, {}},
                        {CKA_PUBLIC_KEY_INFO, parts.public_key_info},
                        {CKA_SUBJECT, parts.subject},
                        {CKA_ISSUER, parts.issuer},
                        {CKA_SERIAL_NUMBER, parts.serial},
                        {CKA_VALUE, std::vector<uint8_t>(der.begin(), der.end())},
                        {CKA_URL, {}},
                        {CKA_HASH_OF_SUBJECT_PUBLIC_KEY, {}},
                        {CKA_HASH_OF_ISSUER_PUBLIC_KEY, {}},
                        {CKA_JAVA_MIDP_SECURITY_DOMAIN, ulong(0)},
                        {CKA_NAME_HASH_ALGORITHM, ulong(CKM_SHA_1)},
                    });
  return {ObjectKind::certificate, std::move(a)};
}

// What the public and the private key share.
std::vector<Attribute> key_common(CK_OBJECT_CLASS object_class, const CertificateParts& parts, const EcKey& key,
                                  const std::string& label) {
  auto a = common(object_class, label, parts.key_id);
  a.insert(a.end(), {
                        {CKA_KEY_TYPE, ulong(CKK_EC)},
                        {CKA_START_DATE, {}},
                        {CKA_END_DATE, {}},
                        {CKA_DERIVE, boolean(false)},
                        {CKA_LOCAL, boolean(false)},
                        {CKA_KEY_GEN_MECHANISM, ulong(CK_UNAVAILABLE_INFORMATION)},
                        {CKA_ALLOWED_MECHANISMS, allowed_mechanisms()},
                        {CKA_SUBJECT, parts.subject},
                        {CKA_PUBLIC_KEY_INFO, parts.public_key_info},
                        {CKA_EC_PARAMS, key.params},
                    });
  return a;
}

TokenObject public_key_object(const CertificateParts& parts, const EcKey& key, const std::string& label) {
  auto a = key_common(CKO_PUBLIC_KEY, parts, key, label);
  a.insert(a.end(), {
                        {CKA_EC_POINT, key.point},
                        {CKA_ENCRYPT, boolean(false)},
                        {CKA_VERIFY, boolean(true)},
                        {CKA_VERIFY_RECOVER, boolean(false)},
                        {CKA_WRAP, boolean(false)},
                        {CKA_TRUSTED, boolean(false)},
                    });
  return {ObjectKind::public_key, std::move(a)};
}

TokenObject private_key_object(const CertificateParts& parts, const EcKey& key, const std::string& label) {
  auto a = key_common(CKO_PRIVATE_KEY, parts, key, label);
  // The key material is not held here. CKA_VALUE is listed, empty and marked sensitive, so that a
  // lookup can tell "exists but is not revealed" from "no such attribute".
  a.insert(a.end(), {
                        {CKA_SENSITIVE, boolean(true)},
                        {CKA_DECRYPT, boolean(false)},
                        {CKA_SIGN, boolean(true)},
                        {CKA_SIGN_RECOVER, boolean(false)},
                        {CKA_UNWRAP, boolean(false)},
                        {CKA_EXTRACTABLE, boolean(false)},
                        {CKA_ALWAYS_SENSITIVE, boolean(true)},
                        {CKA_NEVER_EXTRACTABLE, boolean(true)},
                        {CKA_WRAP_WITH_TRUSTED, boolean(false)},
                        {CKA_ALWAYS_AUTHENTICATE, boolean(false)},
                        {CKA_VALUE, {}, /*sensitive=*/true},
                    });
  return {ObjectKind::private_key, std::move(a)};
}

}  // namespace

const Attribute* TokenObject::find(CK_ATTRIBUTE_TYPE type) const {
  for (const auto& a : attributes)
    if (a.type == type) return &a;
  return nullptr;
}

// An empty template matches every object, since all_of over nothing is true. Naming a sensitive
// attribute makes the match fail whatever value is given, so a search tells nothing about it.
bool TokenObject::matches(std::span<const CK_ATTRIBUTE> match) const {
  return std::all_of(match.begin(), match.end(), [&](const CK_ATTRIBUTE& wanted) {
    const Attribute* a = find(wanted.type);
    if (!a || a->sensitive || a->value.size() != wanted.ulValueLen) return false;
    // Sizes are equal by now, so an empty attribute matches without touching pValue, which may be
    // null; otherwise a null pValue is a mismatch and never reaches memcmp.
    return a->value.empty() || (wanted.pValue && std::memcmp(a->value.data(), wanted.pValue, a->value.size()) == 0);
  });
}

const TokenObject* Token::object(ObjectKind kind) const {
  for (const auto& o : objects)
    if (o.kind == kind) return &o;
  return nullptr;
}

// Does not return null: unusable bytes still give a token with a label and serial number but no
// objects. The result has zero objects, one (certificate only) or three.
std::shared_ptr<const Token> make_token(std::string device_id, std::span<const uint8_t> der) {
  // Filled while still mutable and returned as pointer to const, so slots and sessions can share
  // it without locking its contents.
  auto token = std::make_shared<Token>();
  token->serial_number = serial_number(device_id);
  auto certificate = cert::read_certificate(der);
  // Shown by the programs that list tokens and keys: escapes for what must not act.
  token->label = outside_text::shown(certificate && certificate->common_name && !certificate->common_name->empty()
                                         ? *certificate->common_name
                                         : device_id);
  auto parts = certificate_parts(der);
  if (!parts) {
    log().warn("phone {}: no objects: the stored bytes are not a certificate", device_id);
  } else {
    token->objects.push_back(certificate_object(der, *parts, token->label));
    // A certificate without a usable signing key is still offered; field_bytes then stays 0.
    auto key = signing_key(der);
    if (!key) {
      log().warn("phone {}: certificate only, no private key: {}", device_id, key.error().message);
    } else {
      token->objects.push_back(public_key_object(*parts, *key, token->label));
      token->objects.push_back(private_key_object(*parts, *key, token->label));
      token->field_bytes = key->field_bytes;
    }
  }
  // Moved last, because the serial number, the label fallback and the warnings above read it.
  token->device_id = std::move(device_id);
  return token;
}

// Writes exactly `size` bytes with no terminating NUL, as the fixed-width PKCS#11 text fields
// require.
void pad_text(CK_UTF8CHAR* out, std::size_t size, std::string_view text) {
  std::size_t cut = std::min(size, text.size());
  // Steps back while the first dropped byte is a UTF-8 continuation byte (10xxxxxx). With size 4
  // and "abcé", which is 5 bytes, text[4] is a continuation byte, so cut drops to 3 and the output
  // is "abc" plus one space.
  if (cut < text.size())
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::memset(out, ' ', size);
  std::memcpy(out, text.data(), cut);
}

}  // namespace tavolet::pkcs11
