#pragma once
// The service's new SAD secret.
#include <filesystem>

#include "core/sad/secret_file.hpp"

namespace tavolet::service {

// 32 bytes from the operating system's random source, written to `path` (owner-only).
// A failing random source is fatal; a failing write is ignored, the secret then
// serves this run only. Logs nothing.
SadSecret generate_secret(const std::filesystem::path& path);

}  // namespace tavolet::service
