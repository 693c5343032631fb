#include "service/secret.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <openssl/rand.h>

namespace tavolet::service {

void fatal(std::string_view message) {
  std::string line(message);
  line += '\n';
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(fatal_exit_status);
}

SadSecret generate_secret(const std::filesystem::path& path) {
  SadSecret secret{};
  if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1)
    fatal("Failed to generate the SAD secret: the system random source failed");

  (void)write_sad_secret(path, secret);
  return secret;
}

}  // namespace tavolet::service
