#include "core/sad/sad_environment.hpp"

#include <chrono>

#include <openssl/err.h>
#include <openssl/rand.h>

namespace tavolet {
namespace {

class SystemSadEnvironment final : public SadEnvironment {
 public:
  Result<uint64_t> now() const override {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) return fail("System clock reads before the Unix epoch");
    return static_cast<uint64_t>(std::chrono::floor<std::chrono::seconds>(since_epoch).count());
  }

  Result<void> random(std::span<uint8_t> out) const override {
    if (out.size() > static_cast<size_t>(INT32_MAX)) return fail("Random request too large");
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
      unsigned long code = ERR_get_error();
      ERR_clear_error();
      char text[256] = "unknown error";
      if (code != 0) ERR_error_string_n(code, text, sizeof text);
      return fail(std::string("Random source failed: ") + text);
    }
    return {};
  }
};

}  // namespace

const SadEnvironment& system_sad_environment() {
  static const SystemSadEnvironment environment;
  return environment;
}

}  // namespace tavolet
