// Fuzzes the strict JSON reader with AuthorizeRequest as the target type.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/csc/records.hpp"
#include "tests/fuzz/json_round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavolet::fuzz::check_record<tavolet::AuthorizeRequest>(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
