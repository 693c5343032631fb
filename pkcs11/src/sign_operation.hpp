#pragma once
// One session's signing operation: the mechanism (CKM_ECDSA over a given digest, or
// CKM_ECDSA_SHA256/384/512 hashing the data here), the data collected so far, and the
// digest sent to the phone with its SHA-2 algorithm identifier.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "pkcs11.hpp"

namespace tavolet::pkcs11 {

inline constexpr std::array<CK_MECHANISM_TYPE, 4> signing_mechanisms{CKM_ECDSA, CKM_ECDSA_SHA256, CKM_ECDSA_SHA384,
                                                                    CKM_ECDSA_SHA512};
bool is_signing_mechanism(CK_MECHANISM_TYPE type);

struct Digest {
  std::vector<uint8_t> bytes;
  std::string_view algorithm_oid;
};

class SignOperation {
 public:
  SignOperation(CK_MECHANISM_TYPE mechanism, std::size_t field_bytes) : mechanism_(mechanism), field_bytes_(field_bytes) {}

  void update(std::span<const uint8_t> data) { data_.insert(data_.end(), data.begin(), data.end()); }
  std::size_t signature_length() const { return 2 * field_bytes_; }
  std::size_t field_bytes() const { return field_bytes_; }
  // CKR_DATA_LEN_RANGE when CKM_ECDSA's input is not a SHA-2 digest's length.
  std::expected<Digest, CK_RV> digest() const;

 private:
  CK_MECHANISM_TYPE mechanism_;
  std::size_t field_bytes_;
  std::vector<uint8_t> data_;  // hashed in one go at the end: no OpenSSL state outlives a call
};

}  // namespace tavolet::pkcs11
