#include "app/secret.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/util/log.hpp"

namespace tavolet {

Result<void> os_random(std::span<uint8_t> out) {
  // getentropy hands out at most 256 bytes per call.
  for (std::size_t done = 0; done < out.size();) {
    std::size_t chunk = std::min<std::size_t>(256, out.size() - done);
    if (::getentropy(out.data() + done, chunk) != 0)
      return fail(std::string("the system's random source failed: ") + std::strerror(errno));
    done += chunk;
  }
  return {};
}

Result<SadSecret> load_or_generate_secret(const std::filesystem::path& data_dir, const RandomSource& random) {
  const auto path = data_dir / sad_secret_file;
  if (auto existing = read_sad_secret(path)) return *existing;

  SadSecret secret{};
  if (auto filled = random(secret); !filled) return std::unexpected(filled.error());
  if (auto written = write_sad_secret(path, secret); !written) return std::unexpected(written.error());
  log::get("desktop")->info("Generated new SAD HMAC secret");
  return secret;
}

}  // namespace tavolet
