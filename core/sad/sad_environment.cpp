#include "core/sad/sad_environment.hpp"

#include <array>
#include <chrono>
#include <cstring>

#include <openssl/crypto.h>

#include "core/util/os_random.hpp"

namespace tavolet {
namespace {

class SystemSadEnvironment final : public SadEnvironment {
 public:
  Result<uint64_t> now() const override {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) return fail("System clock reads before the Unix epoch");
    return static_cast<uint64_t>(std::chrono::floor<std::chrono::seconds>(since_epoch).count());
  }

  // Small requests (nonces) are served from a per-thread pool filled 1 KiB at a
  // time: each call to the random source has a fixed cost several times that of
  // 32 bytes. Bytes handed out are wiped from the pool.
  Result<void> random(std::span<uint8_t> out) const override {
    if (out.size() > pool_size / 4) return os_random(out);
    thread_local Pool pool;
    if (pool.left < out.size()) {
      if (auto drawn = os_random(pool.bytes); !drawn) return drawn;
      pool.left = pool.bytes.size();
    }
    uint8_t* from = pool.bytes.data() + (pool.bytes.size() - pool.left);
    std::memcpy(out.data(), from, out.size());
    OPENSSL_cleanse(from, out.size());
    pool.left -= out.size();
    return {};
  }

 private:
  static constexpr size_t pool_size = 1024;
  struct Pool {
    std::array<uint8_t, pool_size> bytes{};
    size_t left = 0;
    ~Pool() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  };
};

}  // namespace

const SadEnvironment& system_sad_environment() {
  static const SystemSadEnvironment environment;
  return environment;
}

}  // namespace tavolet
