#include "service/state.hpp"

#include <memory>

#include <openssl/crypto.h>

#include "core/util/datadir_setup.hpp"
#include "service/secret.hpp"

namespace tavolet::service {

CscState build_state() {
  // A directory that cannot be created leaves the device list empty and the secret for this run.
  const auto data_dir = datadir::prepare().path;

  auto store = std::make_shared<AsyncMutex<DeviceStore>>(DeviceStore(data_dir / "devices.json"));

  const auto secret_path = data_dir / sad_secret_file;
  std::optional<SadSecret> secret = read_sad_secret(secret_path);
  if (!secret) secret = generate_secret(secret_path);
  auto sad = std::make_shared<const SadManager>(*secret);
  OPENSSL_cleanse(secret->data(), secret->size());

  return CscState{std::move(store), std::move(sad)};
}

}  // namespace tavolet::service
