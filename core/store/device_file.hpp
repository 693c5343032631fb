#pragma once
// devices.json on disk: read whole (regular files only, never blocking on a FIFO) and
// parsed strictly into records, with the reason when it cannot be used.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/paired_device.hpp"
#include "core/util/error.hpp"

namespace tavolet {

struct DeviceFileText {
  std::string text;
  mode_t mode = 0;  // the file's permission bits
};

// Nothing when the file does not exist (nor a directory on its path). Otherwise the
// text, or the system's error text ("Permission denied", "Is a directory", ...).
Result<std::optional<DeviceFileText>> read_device_file(const std::filesystem::path& path);

// The records in file order, or why the text is not a devices file: "invalid UTF-8
// at line L column C", "begins with a byte-order mark", or the JSON reader's message
// with its position.
Result<std::vector<PairedDevice>> parse_device_file(std::string_view text);

// Both: the records of the file as it is now (none for a missing file), or why it
// cannot be used.
Result<std::vector<PairedDevice>> load_device_file(const std::filesystem::path& path);

}  // namespace tavolet
