#pragma once
// Start-up of the service's shared state: data directory, device store and SAD manager.
#include "core/csc/state.hpp"

namespace tavolet::service {

// Looks up and creates the data directory (a creation failure is ignored), opens
// devices.json and loads or generates .sad_secret. No data directory is fatal.
CscState build_state();

}  // namespace tavolet::service
