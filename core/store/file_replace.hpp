#pragma once
// Replaces a file's content in one step: the new text goes to a temporary file in the
// same directory, gets the given permission bits, is flushed to disk and renamed over
// the file; the directory is flushed after. A crash at any point leaves the old file
// or the new one, never a mix. A failure leaves the old file and no temporary file.
#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "core/util/error.hpp"

namespace tavolet {

Result<void> replace_file(const std::filesystem::path& path, std::string_view text, mode_t mode);

}  // namespace tavolet
