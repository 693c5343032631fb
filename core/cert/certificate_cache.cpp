#include "core/cert/certificate_cache.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace tavolet::cert {
namespace {

// Enough for every phone one computer pairs with; beyond it the cache starts over.
constexpr std::size_t max_entries = 64;

struct Cache {
  std::mutex mutex;
  std::map<std::string, std::optional<Certificate>, std::less<>> answers;  // by the DER bytes
};

Cache& cache() {
  static Cache instance;
  return instance;
}

}  // namespace

std::optional<Certificate> read_certificate_cached(std::span<const uint8_t> der) {
  const std::string_view key(reinterpret_cast<const char*>(der.data()), der.size());
  auto& c = cache();
  {
    std::lock_guard lock(c.mutex);
    if (auto found = c.answers.find(key); found != c.answers.end()) return found->second;
  }
  auto answer = read_certificate(der);
  std::lock_guard lock(c.mutex);
  if (c.answers.size() >= max_entries) c.answers.clear();
  c.answers.emplace(std::string(key), answer);
  return answer;
}

}  // namespace tavolet::cert
