#pragma once
// Start-up of the service's shared state: data directory, device store and SAD manager.
#include "core/csc/state.hpp"

namespace tavolet::service {

// Prepares the data directory (no data directory is fatal, one that cannot be created
// is ignored), opens devices.json and loads or generates .sad_secret.
CscState build_state();

}  // namespace tavolet::service
