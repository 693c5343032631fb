#pragma once
// For a phone paired already: whether its new certificate carries the public key of
// the one on record (a renewed certificate) or another key.
#include <cstdint>
#include <span>

#include "core/util/error.hpp"

namespace tavolet::pair {

// Whether the two DER certificates' SubjectPublicKeyInfo hold the same key (the same
// algorithm, parameters and point, however the point is encoded). An error when
// either certificate or its key cannot be read: the caller then treats the phone as
// one with another key.
Result<bool> same_public_key(std::span<const uint8_t> old_der, std::span<const uint8_t> new_der);

}  // namespace tavolet::pair
