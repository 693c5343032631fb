#include "service/state.hpp"

#include <memory>
#include <system_error>

#include <openssl/crypto.h>

#include "core/util/datadir.hpp"
#include "service/secret.hpp"

namespace tavolet::service {

CscState build_state() {
  auto data_dir = datadir::data_directory();
  if (!data_dir) fatal("Cannot determine application data path");

  std::error_code ignored;
  std::filesystem::create_directories(*data_dir, ignored);

  auto store = std::make_shared<AsyncMutex<DeviceStore>>(DeviceStore(*data_dir / "devices.json"));

  const auto secret_path = *data_dir / sad_secret_file;
  std::optional<SadSecret> secret = read_sad_secret(secret_path);
  if (!secret) secret = generate_secret(secret_path);
  auto sad = std::make_shared<const SadManager>(*secret);
  OPENSSL_cleanse(secret->data(), secret->size());

  return CscState{std::move(store), std::move(sad)};
}

}  // namespace tavolet::service
