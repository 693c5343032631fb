/*
 * Draws the secret before touching the disk and returns the same bytes whether or not the file was
 * written.
 */
#include "service/secret.hpp"

#include "core/util/fatal.hpp"
#include "core/util/os_random.hpp"

namespace tavolet::service {

SadSecret generate_secret(const std::filesystem::path& path) {
  SadSecret secret{};
  if (!os_random(secret)) fatal("Failed to generate the SAD secret: the system random source failed");

  (void)write_sad_secret(path, secret);
  return secret;
}

}  // namespace tavolet::service
