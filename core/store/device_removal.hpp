#pragma once
// devices.json without one paired phone, every other byte kept.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/store/device_key.hpp"
#include "core/util/error.hpp"

namespace tavolet {

// The text without the first element that matches the key. The element goes with the
// comma and whitespace joining it to the element before it, or, when it is the first,
// to the element after it; a sole element goes with the whitespace before it. Other
// elements, their members (known or not), spacing and order stay byte for byte.
// Nothing when no element matches; the reason when the text is not a devices file.
Result<std::optional<std::string>> text_without(std::string_view text, const DeviceKey& key);

// Finds the element again in the file as it is on disk now and replaces the file with
// the text without it (replace_file), keeping the file's permission bits. A missing,
// unreadable or invalid file, or one without that element, is left as it is; the
// error then says "... not found ..." for a missing file or element. A symbolic link
// stays a link: its target is replaced. Changes of the file by this process and by
// others never overlap (lock_device_file, whose wait holds no thread); the file work
// itself is done on the caller's thread.
boost::asio::awaitable<Result<void>> remove_from_device_file(std::filesystem::path path, DeviceKey key);

}  // namespace tavolet
