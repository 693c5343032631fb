// Fuzzes the device-file loader with arbitrary file contents: it never fails, it
// holds either nothing or exactly the records the JSON reader makes of the file, and
// it names a reason exactly when the file cannot be used.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/device_store.hpp"
#include "core/util/log.hpp"
#include "core/util/utf8.hpp"
#include "tests/fuzz/fuzz_check.hpp"
#include "tests/fuzz/json_round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = ::memfd_create("devices.json", 0);
  FUZZ_CHECK(fd >= 0, "memfd_create");
  FUZZ_CHECK(::ftruncate(fd, 0) == 0, "ftruncate");
  for (size_t done = 0; done < size;) {
    ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    FUZZ_CHECK(n > 0, "pwrite");
    done += static_cast<size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  // The reason is checked below; its log line would only flood the output.
  static const bool quiet = (tavolet::log::get("store")->set_level(spdlog::level::off), true);
  (void)quiet;
  tavolet::DeviceStore store(path);
  FUZZ_CHECK(store.path() == path, store.path().native());

  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = tavolet::json::from_slice<std::vector<tavolet::PairedDevice>>(text);
  const bool usable = parsed && tavolet::utf8::valid(text) && !text.starts_with("\xEF\xBB\xBF");
  FUZZ_CHECK(store.load_problem().has_value() == !usable, store.load_problem().value_or("no reason"));
  if (store.devices().empty()) return 0;
  FUZZ_CHECK(parsed.has_value(), text);
  FUZZ_CHECK(tavolet::utf8::valid(text) && !text.starts_with("\xEF\xBB\xBF"), text);
  FUZZ_CHECK(tavolet::fuzz::same(store.devices(), *parsed), text);
  return 0;
}
