#pragma once
// The SAD secret file of the service: 32 raw bytes, reused when intact, otherwise
// replaced by fresh random bytes (owner-only for a new file).
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tavolet::service {

using Secret = std::array<uint8_t, 32>;

// The file's bytes when it can be read whole and holds exactly 32 bytes.
std::optional<Secret> read_secret(const std::filesystem::path& path);

// 32 bytes from the system's secure random source, written to `path` (created with
// mode 0600, or truncated). A failing random source is fatal; a failing write is
// ignored, the secret then serves this run only.
Secret generate_secret(const std::filesystem::path& path);

// Writes `message` and a line end to standard error and ends the process at once.
[[noreturn]] void fatal(std::string_view message);

inline constexpr int fatal_exit_status = 101;

}  // namespace tavolet::service
