#pragma once
// The service's start-up helpers: a new SAD secret, and the fatal exit.
#include <filesystem>
#include <string_view>

#include "core/sad/secret_file.hpp"

namespace tavolet::service {

// 32 bytes from the system's secure random source, written to `path` (owner-only).
// A failing random source is fatal; a failing write is ignored, the secret then
// serves this run only.
SadSecret generate_secret(const std::filesystem::path& path);

// Writes `message` and a line end to standard error and ends the process at once.
[[noreturn]] void fatal(std::string_view message);

inline constexpr int fatal_exit_status = 101;

}  // namespace tavolet::service
