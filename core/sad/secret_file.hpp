#pragma once
// The .sad_secret file in the data directory: the 32 raw bytes that key the SAD
// tokens. Only its owner may read or write it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/util/error.hpp"

namespace tavolet {

inline constexpr std::size_t sad_secret_size = 32;
inline constexpr const char* sad_secret_file = ".sad_secret";

using SadSecret = std::array<uint8_t, sad_secret_size>;

// The file's bytes when it can be read whole and holds exactly 32 bytes.
std::optional<SadSecret> read_sad_secret(const std::filesystem::path& path);

// Creates or truncates `path`, leaves it readable and writable by its owner only
// (also when it existed with wider permissions) and writes the secret.
Result<void> write_sad_secret(const std::filesystem::path& path, const SadSecret& secret);

}  // namespace tavolet
