#pragma once
// A CscState for the fuzz targets: a store with two paired devices (read from a
// memory file) and a SAD manager with a fixed secret.
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/csc/state.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace tavolet::fuzz {

inline CscState make_state() {
  static constexpr std::string_view devices =
      R"([{"device_id":"phone-1","pc_name":"pc","windows_public_key_jwk":"{}","qes_cert_der":[48],"paired_at":0},)"
      R"({"device_id":"phone-2","pc_name":"pc","windows_public_key_jwk":"{}","qes_cert_der":[],"paired_at":1}])";
  int fd = ::memfd_create("devices.json", 0);
  FUZZ_CHECK(fd >= 0, "memfd_create");
  FUZZ_CHECK(::write(fd, devices.data(), devices.size()) == static_cast<ssize_t>(devices.size()), "write");
  DeviceStore store("/proc/self/fd/" + std::to_string(fd));
  ::close(fd);
  FUZZ_CHECK(store.devices().size() == 2, "device store");
  return CscState{std::make_shared<AsyncMutex<DeviceStore>>(std::move(store)),
                  std::make_shared<const SadManager>(std::vector<uint8_t>(32, 0x42))};
}

}  // namespace tavolet::fuzz
