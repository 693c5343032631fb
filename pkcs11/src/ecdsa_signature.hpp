#pragma once
// The phone's ECDSA signature in the form PKCS#11 returns: r and s, each big-endian
// and left-padded to the curve's size. The phone's DER (ECDSA-Sig-Value) is converted;
// r||s already of the right size is taken as it is; anything else is an error.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/util/error.hpp"

namespace tavolet::pkcs11 {

Result<std::vector<uint8_t>> raw_ecdsa_signature(std::span<const uint8_t> signature, std::size_t field_bytes);

}  // namespace tavolet::pkcs11
