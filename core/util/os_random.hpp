#pragma once
// The operating system's secure random source, as OpenSSL's RAND_bytes serves it.
// Safe from any thread.
#include <cstdint>
#include <span>

#include "core/util/error.hpp"

namespace tavolet {

// Fills `out` with cryptographically secure random bytes, or fails with
// "the system's random source failed: <OpenSSL's reason>".
Result<void> os_random(std::span<uint8_t> out);

}  // namespace tavolet
