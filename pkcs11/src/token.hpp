#pragma once
// A paired phone as a token: the texts of its token information and its objects (the
// certificate, and for an EC key on a supported curve the public and private key), all
// sharing one CKA_ID and one CKA_LABEL. Built once from the stored certificate bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkcs11.hpp"

namespace tavolet::pkcs11 {

struct Attribute {
  CK_ATTRIBUTE_TYPE type;
  std::vector<uint8_t> value;
  bool sensitive = false;  // present but never revealed
};

// Object handles are (slot id << 2) | kind, so they differ between tokens.
enum class ObjectKind : CK_OBJECT_HANDLE { certificate = 1, public_key = 2, private_key = 3 };

struct TokenObject {
  ObjectKind kind;
  std::vector<Attribute> attributes;
  const Attribute* find(CK_ATTRIBUTE_TYPE type) const;
  // True when every attribute of the template is present with exactly that value.
  bool matches(std::span<const CK_ATTRIBUTE> match) const;
};

struct Token {
  std::string device_id;
  std::string label;          // the certificate's common name, else the device_id, as outside text
  std::string serial_number;  // 16 hexadecimal digits derived from the device_id
  std::vector<TokenObject> objects;
  std::size_t field_bytes = 0;  // the curve's size; 0 when there is no private key

  const TokenObject* object(ObjectKind kind) const;
};

std::shared_ptr<const Token> make_token(std::string device_id, std::span<const uint8_t> certificate_der);

// `text` cut at a UTF-8 character boundary to at most `size` bytes, padded with spaces.
void pad_text(CK_UTF8CHAR* out, std::size_t size, std::string_view text);

}  // namespace tavolet::pkcs11
