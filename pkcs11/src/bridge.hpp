#pragma once
// The bridge's API as the module uses it: the paired phones, a phone's certificate, and
// one signature (credentials/authorize, then signatures/signHash, a refused SAD asked
// for once more). Every call blocks until its reply or its deadline.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http_client.hpp"

namespace tavolet::pkcs11 {

struct BridgeError {
  enum class Kind {
    down,           // nothing listens on 127.0.0.1:9001
    unpaired,       // 404: the bridge no longer knows the credential
    refused,        // 403: refused on the phone
    phone_missing,  // 503: the phone was not found
    sad_refused,    // 401: the SAD was not accepted (also after asking once more)
    failed,         // anything else: another status, the time limit, an unreadable reply
  };
  Kind kind;
  std::string message;
};

template <class T>
using BridgeResult = std::expected<T, BridgeError>;

BridgeResult<std::vector<std::string>> list_credentials(Deadline deadline);

// The stored certificate bytes (DER) of one credential; empty when the bridge has none.
BridgeResult<std::vector<uint8_t>> credential_certificate(std::string_view credential_id, Deadline deadline);

// The phone's signature of `digest` as the bridge returns it (decoded from Base64).
BridgeResult<std::vector<uint8_t>> sign_digest(std::string_view credential_id, std::span<const uint8_t> digest,
                                               std::string_view hash_algorithm_oid, Deadline deadline);

}  // namespace tavolet::pkcs11
