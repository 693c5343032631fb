#pragma once
// A SAD environment with a settable clock and a random source that can be made to fail.
#include <openssl/rand.h>

#include <cstdint>
#include <optional>

#include "core/sad/sad_environment.hpp"

namespace tavolet::testing {

class FakeSadEnvironment final : public SadEnvironment {
 public:
  explicit FakeSadEnvironment(uint64_t now) : now_(now) {}

  void set_now(uint64_t now) { now_ = now; }
  void set_clock_before_epoch() { now_.reset(); }
  void set_random_fails(bool fails) { random_fails_ = fails; }

  Result<uint64_t> now() const override {
    if (!now_) return fail("System clock reads before the Unix epoch");
    return *now_;
  }
  Result<void> random(std::span<uint8_t> out) const override {
    if (random_fails_) return fail("Random source failed");
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return fail("RAND_bytes failed");
    return {};
  }

 private:
  std::optional<uint64_t> now_;
  bool random_fails_ = false;
};

}  // namespace tavolet::testing
