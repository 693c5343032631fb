#pragma once
// The SAD secret of the desktop program: the 32 bytes of .sad_secret in the data
// directory, or new random bytes written there when the file is missing, unreadable
// or of another length. Every failure (random source, write) is returned.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

#include "core/util/error.hpp"

namespace tavolet {

inline constexpr std::size_t sad_secret_size = 32;
inline constexpr const char* sad_secret_file = ".sad_secret";

using SadSecret = std::array<uint8_t, sad_secret_size>;

// Fills the buffer with cryptographically secure random bytes.
using RandomSource = std::function<Result<void>(std::span<uint8_t>)>;

// The operating system's secure random source.
Result<void> os_random(std::span<uint8_t> out);

// Logs "Generated new SAD HMAC secret" (info, "desktop") when it made a new one.
// A newly created file is readable and writable by its owner only.
Result<SadSecret> load_or_generate_secret(const std::filesystem::path& data_dir,
                                          const RandomSource& random = os_random);

}  // namespace tavolet
