#include "core/sad/secret_file.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>

#include <openssl/crypto.h>

#include "core/util/private_file.hpp"

namespace tavolet {

Result<std::optional<SadSecret>> read_sad_secret(const std::filesystem::path& path) {
  const auto cannot_use = [&](const std::string& why) { return fail("Cannot use " + path.string() + ": " + why); };
  auto file = private_file::open(path);
  if (!file) {
    if (file.error().refused) return cannot_use(file.error().reason);
    return std::nullopt;
  }
  if (!*file) return std::nullopt;
  // A file of another length is replaced whoever may read it; 32 bytes are used only
  // when nobody else could have read or changed them.
  if ((*file)->status().st_size != static_cast<off_t>(sad_secret_size)) return std::nullopt;
  if (auto why = private_file::not_private(**file, path)) return cannot_use(*why);
  // One byte of room past the secret is enough to tell a longer file apart.
  uint8_t buffer[sad_secret_size + 1];
  std::size_t length = 0;
  bool ok = true;
  while (length < sizeof buffer) {
    ssize_t n = ::read((*file)->fd(), buffer + length, sizeof buffer - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    length += static_cast<std::size_t>(n);
  }
  std::optional<SadSecret> secret;
  if (ok && length == sad_secret_size) {
    secret.emplace();
    std::copy_n(buffer, sad_secret_size, secret->begin());
  }
  OPENSSL_cleanse(buffer, sizeof buffer);
  return secret;
}

Result<void> write_sad_secret(const std::filesystem::path& path, const SadSecret& secret) {
  const std::string_view bytes(reinterpret_cast<const char*>(secret.data()), secret.size());
  if (auto written = private_file::write(path, bytes, private_file::Existing::replace); !written)
    return fail("cannot write " + path.string() + ": " + written.error().message);
  return {};
}

}  // namespace tavolet
