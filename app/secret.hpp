#pragma once
// The SAD secret of the desktop program: the 32 bytes of .sad_secret in the data
// directory, or new random bytes written there when the file is missing, unreadable
// or of another length. Every failure (a refused file, random source, write) is
// returned.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

#include "core/sad/secret_file.hpp"
#include "core/util/error.hpp"
#include "core/util/os_random.hpp"

namespace tavolet {

// Fills the buffer with cryptographically secure random bytes; tests pass their own.
using RandomSource = std::function<Result<void>(std::span<uint8_t>)>;

// Logs "Generated new SAD HMAC secret" (info, "desktop") when it made a new one.
// The file it writes is readable and writable by its owner only.
Result<SadSecret> load_or_generate_secret(const std::filesystem::path& data_dir,
                                          const RandomSource& random = os_random);

}  // namespace tavolet
