#pragma once
// devices.json with one more paired phone, every other byte kept.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/store/paired_device.hpp"
#include "core/util/error.hpp"

namespace tavolet {

enum class Addition { appended, replaced };

// The element as written: compact JSON, members in field order, "last_unlock_at":null
// when absent.
std::string device_element(const PairedDevice& device);

// The text with the device in it: in place of the first element with its device_id,
// else after the last element, joined the way the last two are (or, with one element,
// the way it follows the opening bracket), so a file with one element per line gets
// the new one on a line of its own. Into an empty array the element goes alone, on a
// line of its own when the array spans lines. A text of nothing but whitespace counts
// as an empty list: "[\n<element>\n]\n". Every other byte stays. The reason when the
// text is not a devices file.
Result<std::pair<std::string, Addition>> text_with(std::string_view text, const PairedDevice& device);

// Puts the device in the file (text_with) and replaces the file in one step
// (replace_file), keeping its permission bits; a missing file is created with mode
// 0600 (its directory must exist). A symbolic link stays a link: its target is
// replaced. A file that cannot be read, is not a devices file or cannot be replaced is
// left as it is: "Cannot use devices.json: <reason>". Changes of the file by this
// process and by others never overlap (lock_device_file, whose wait holds no thread);
// the file work itself is done on the caller's thread.
boost::asio::awaitable<Result<Addition>> add_to_device_file(std::filesystem::path path, PairedDevice device);

}  // namespace tavolet
