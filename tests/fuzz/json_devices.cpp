// Fuzzes the strict JSON reader with the device file's type, a list of PairedDevice.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/store/paired_device.hpp"
#include "tests/fuzz/json_round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavolet::fuzz::check_record<std::vector<tavolet::PairedDevice>>(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
