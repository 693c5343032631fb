#include "service/state.hpp"

#include <memory>

#include <openssl/crypto.h>

#include "core/util/datadir_setup.hpp"
#include "service/secret.hpp"

namespace tavolet::service {

Result<Started> build_state(const boost::asio::any_io_executor& executor) {
  // A directory that cannot be created leaves the device list empty and the secret for this run.
  const auto data_dir = datadir::prepare();
  if (!data_dir) return std::unexpected(data_dir.error());
  const auto devices_path = data_dir->path / "devices.json";

  // Watched before the first reading, so that no change in between is missed.
  auto watch = watch_device_file(executor, devices_path);
  auto store = std::make_shared<AsyncMutex<DeviceStore>>(DeviceStore(devices_path));

  const auto secret_path = data_dir->path / sad_secret_file;
  auto read = read_sad_secret(secret_path);
  if (!read) return std::unexpected(read.error());
  std::optional<SadSecret> secret = std::move(*read);
  if (!secret) secret = generate_secret(secret_path);
  auto sad = std::make_shared<const SadManager>(*secret);
  OPENSSL_cleanse(secret->data(), secret->size());

  return Started{CscState{std::move(store), std::move(sad)}, std::move(watch)};
}

}  // namespace tavolet::service
