#pragma once
// Start-up of the service's shared state: data directory, device store (followed
// while the service runs) and SAD manager.
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "core/csc/state.hpp"
#include "core/store/device_file_watch.hpp"

namespace tavolet::service {

struct Started {
  CscState state;
  // Nothing when devices.json cannot be followed (see watch_device_file).
  std::optional<DeviceFileWatch> devices_watch;
};

// Prepares the data directory (no data directory is fatal, one that cannot be created
// is ignored), starts watching it on `executor`, opens devices.json and loads or
// generates .sad_secret. Fails when the data directory or .sad_secret is refused as
// not the user's alone (datadir::prepare, read_sad_secret).
Result<Started> build_state(const boost::asio::any_io_executor& executor);

}  // namespace tavolet::service
