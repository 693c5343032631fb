/*
 * Reads the stored secret, or makes, saves and returns a new one.
 */
#include "app/secret.hpp"

#include "core/util/log.hpp"

namespace tavolet {

Result<SadSecret> load_or_generate_secret(const std::filesystem::path& data_dir, const RandomSource& random) {
  const auto path = data_dir / sad_secret_file;
  auto existing = read_sad_secret(path);
  // An error ends here, before anything is written; only a successful reading without a value
  // leads on to a new secret.
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return **existing;

  SadSecret secret{};
  if (auto filled = random(secret); !filled) return std::unexpected(filled.error());
  // Saved before it is returned, so a secret that could not be stored is never used.
  if (auto written = write_sad_secret(path, secret); !written) return std::unexpected(written.error());
  log::get("desktop")->info("Generated new SAD HMAC secret");
  return secret;
}

}  // namespace tavolet
