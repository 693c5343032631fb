/*
 * Cuts one element out of the devices text and writes the rest back. remove_from_device_file takes
 * the lock, reads the file, has text_without build the new text and hands that to replace_file; a
 * failure before this last step returns with the file untouched.
 */
#include "core/store/device_removal.hpp"

#include <cstddef>
#include <system_error>
#include <utility>

#include "core/json/json.hpp"
#include "core/store/device_file.hpp"
#include "core/store/device_file_lock.hpp"
#include "core/store/file_replace.hpp"

namespace tavolet {

Result<std::optional<std::string>> text_without(std::string_view text, const DeviceKey& key) {
  auto devices = parse_device_file(text);
  if (!devices) return std::unexpected(devices.error());
  auto spans = json::array_element_spans(text);
  // The index found among the records is used on the spans too, so both counts must agree.
  if (!spans || spans->size() != devices->size()) return fail("the elements of the array cannot be located");

  std::size_t found = 0;
  while (found < devices->size() && !key.matches((*devices)[found])) ++found;
  if (found == devices->size()) return std::nullopt;

  const auto& at = *spans;
  std::size_t cut_begin, cut_end;
  // From [a, b, c], removing b cuts from the end of a to the end of b and leaves [a, c]; removing
  // a cuts up to the start of b and leaves [b, c].
  if (found > 0) {
    cut_begin = at[found - 1].end;
    cut_end = at[found].end;
  } else if (at.size() > 1) {
    cut_begin = at[0].begin;
    cut_end = at[1].begin;
  } else {
    cut_begin = text.find('[') + 1;
    cut_end = at[0].end;
  }
  std::string out;
  out.reserve(text.size() - (cut_end - cut_begin));
  out.append(text.substr(0, cut_begin));
  out.append(text.substr(cut_end));
  return out;
}

boost::asio::awaitable<Result<void>> remove_from_device_file(std::filesystem::path path, DeviceKey key) {
  std::error_code ec;
  std::filesystem::path target = path;
  // For a dangling link canonical fails and target stays the link's own path; the read below then
  // reports a missing file.
  if (std::filesystem::is_symlink(path, ec)) {
    auto resolved = std::filesystem::canonical(path, ec);
    if (!ec) target = resolved;
  }
  const std::string name = path.filename().string();

  // A named task: GCC 12 mishandles destructible temporaries inside co_await expressions.
  auto locking = lock_device_file(path);
  // Held until the coroutine returns, so no other holder of this lock changes the file between the
  // read and the replacement.
  auto lock = co_await std::move(locking);
  if (!lock) co_return fail("cannot change " + name + ": " + lock.error().message);
  auto file = read_device_file(target);
  if (!file) co_return fail("cannot read " + target.string() + ": " + file.error().message);
  if (!*file) co_return fail(name + " not found: " + target.string() + " does not exist");
  auto text = text_without((*file)->text, key);
  if (!text) co_return fail(name + " is not valid: " + text.error().message);
  if (!*text) co_return fail("not found in " + name + ": no element has this device_id and certificate");
  co_return replace_file(target, **text, (*file)->mode);
}

}  // namespace tavolet
