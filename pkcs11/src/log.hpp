#pragma once
// The module's logger ("pkcs11"): lines on standard error, and only when
// TAVOLET_PKCS11_LOG names a level (trace, debug, info, warn, error); otherwise the
// module prints nothing. The logger is never destroyed, so it still works in a host's
// exit handlers after static objects are gone.
#include <spdlog/logger.h>

namespace tavolet::pkcs11 {

// Reads TAVOLET_PKCS11_LOG (again) and sets the level.
void init_log();

spdlog::logger& log();

}  // namespace tavolet::pkcs11
