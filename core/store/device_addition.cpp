/*
 * Puts one phone's entry into the JSON array of devices by editing the text, so the other entries
 * keep their exact bytes and layout. add_to_device_file takes the lock, reads the file, has
 * text_with work out the new text and hands that to replace_file. An error on the way ends the
 * call before anything is replaced.
 */
#include "core/store/device_addition.hpp"

#include <system_error>
#include <utility>

#include "core/json/json.hpp"
#include "core/store/device_file.hpp"
#include "core/store/device_file_lock.hpp"
#include "core/store/file_replace.hpp"

namespace tavolet {
namespace {

constexpr std::string_view whitespace = " \t\r\n";

// A single CRLF anywhere in the text selects CRLF.
std::string newline_of(std::string_view text) { return text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n"; }

}  // namespace

std::string device_element(const PairedDevice& device) {
  std::string out;
  json::Writer writer(out);
  writer.begin_object()
      .key("device_id").string(device.device_id)
      .key("pc_name").string(device.pc_name)
      .key("windows_public_key_jwk").string(device.windows_public_key_jwk)
      .key("qes_cert_der").begin_array();
  for (uint8_t byte : device.qes_cert_der) writer.integer(uint64_t{byte});
  writer.end_array().key("paired_at").integer(device.paired_at).key("last_unlock_at");
  if (device.last_unlock_at) writer.integer(*device.last_unlock_at);
  else writer.null();
  writer.end_object();
  return out;
}

// The first entry with the same device_id is replaced where it stands; otherwise the new one goes
// last. Blank text, which is not valid JSON, starts a new array.
Result<std::pair<std::string, Addition>> text_with(std::string_view text, const PairedDevice& device) {
  const std::string element = device_element(device);
  if (text.find_first_not_of(whitespace) == std::string_view::npos)
    return std::pair{"[\n" + element + "\n]\n", Addition::appended};

  auto devices = parse_device_file(text);
  if (!devices) return std::unexpected(devices.error());
  auto spans = json::array_element_spans(text);
  // Index i below picks an id from one list and its position from the other, so the counts must
  // agree.
  if (!spans || spans->size() != devices->size()) return fail("the elements of the array cannot be located");
  const auto& at = *spans;

  std::string out(text);
  for (std::size_t i = 0; i < devices->size(); ++i) {
    if ((*devices)[i].device_id != device.device_id) continue;
    out.replace(at[i].begin, at[i].end - at[i].begin, element);
    return std::pair{std::move(out), Addition::replaced};
  }

  const std::size_t open = text.find('[');
  if (at.empty()) {
    const std::size_t close = text.find_last_not_of(whitespace);
    // For "[\n]\n", open is 0 and close is 2, so inside is "\n" and the element gets a line of its
    // own; "[ ]" gives "[{...}]".
    const std::string_view inside = text.substr(open + 1, close - open - 1);
    const bool lines = inside.find('\n') != std::string_view::npos;
    const std::string newline = newline_of(inside);
    out.replace(open + 1, inside.size(), lines ? newline + element + newline : element);
    return std::pair{std::move(out), Addition::appended};
  }
  std::string separator;
  // Copies the comma and spacing between the last two entries; a lone entry lends the spacing
  // before it, so "[\n  {...}\n]" gives ",\n  ".
  if (at.size() >= 2) separator = text.substr(at[at.size() - 2].end, at.back().begin - at[at.size() - 2].end);
  else separator.append(",").append(text.substr(open + 1, at[0].begin - open - 1));
  out.insert(at.back().end, separator + element);
  return std::pair{std::move(out), Addition::appended};
}

// Both parameters are taken by value, so they live in the coroutine frame while it waits for the
// lock.
boost::asio::awaitable<Result<Addition>> add_to_device_file(std::filesystem::path path, PairedDevice device) {
  const std::string name = path.filename().string();
  const auto cannot_use = [&](const std::string& reason) { return fail("Cannot use " + name + ": " + reason); };

  std::error_code ec;
  std::filesystem::path target = path;
  if (std::filesystem::is_symlink(path, ec)) {
    auto resolved = std::filesystem::canonical(path, ec);
    if (ec) co_return cannot_use("it is a symbolic link to " + std::filesystem::read_symlink(path, ec).string() + ", which cannot be reached");
    // Replacing the resolved file leaves the symbolic link itself in place.
    target = resolved;
  }

  // A named task: GCC 12 mishandles destructible temporaries inside co_await expressions.
  auto locking = lock_device_file(path);
  auto lock = co_await std::move(locking);
  if (!lock) co_return cannot_use(lock.error().message);
  // Read only once the lock is held, and the lock lives until the coroutine returns, so another
  // holder's change cannot slip in between reading and replacing.
  auto file = read_device_file(target);
  if (!file) co_return cannot_use(file.error().message);
  auto changed = text_with(*file ? (*file)->text : std::string_view(), device);
  if (!changed) co_return cannot_use(changed.error().message);
  if (auto replaced = replace_file(target, changed->first, *file ? (*file)->mode : 0600); !replaced)
    co_return cannot_use(replaced.error().message);
  co_return changed->second;
}

}  // namespace tavolet
