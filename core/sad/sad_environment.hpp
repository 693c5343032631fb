#pragma once
// Where SAD issue and validation take the time and the nonces from. The system
// environment reads the wall clock and the operating system's secure random source;
// tests pass their own (a fixed clock, a failing source).
#include <cstdint>
#include <span>

#include "core/util/error.hpp"

namespace tavolet {

class SadEnvironment {
 public:
  virtual ~SadEnvironment() = default;
  // Whole seconds since the Unix epoch (fraction discarded); an error before 1970.
  virtual Result<uint64_t> now() const = 0;
  // Fills `out` with cryptographically secure random bytes.
  virtual Result<void> random(std::span<uint8_t> out) const = 0;
};

// The process's wall clock and os_random. Stateless; usable from any thread.
const SadEnvironment& system_sad_environment();

}  // namespace tavolet
