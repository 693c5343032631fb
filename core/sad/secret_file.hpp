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

// The file's bytes when it is a regular file that holds exactly 32 bytes; nothing when
// it is missing, cannot be read, is not a regular file or holds another number of
// bytes (a new secret then takes its place). Refused, never read through nor replaced:
// a symbolic link, and 32 bytes that another user owns or that others may read or
// write ("Cannot use <path>: <why and what to do>").
Result<std::optional<SadSecret>> read_sad_secret(const std::filesystem::path& path);

// Puts a new file holding the secret at `path`, readable and writable by its owner
// only, in one step (whatever was there, a link included, is replaced, never written
// through): "cannot write <path>: <reason>".
Result<void> write_sad_secret(const std::filesystem::path& path, const SadSecret& secret);

}  // namespace tavolet
