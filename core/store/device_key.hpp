#pragma once
// Names one paired phone the way a user picked it: its identifier together with its
// certificate, as devices.json gave them. Two records with the same device_id but
// other certificates are different phones to the user.
#include <cstdint>
#include <string>
#include <vector>

#include "core/store/paired_device.hpp"

namespace tavolet {

struct DeviceKey {
  std::string device_id;
  std::vector<uint8_t> qes_cert_der;

  bool matches(const PairedDevice& device) const {
    return device.device_id == device_id && device.qes_cert_der == qes_cert_der;
  }
  bool operator==(const DeviceKey&) const = default;
};

}  // namespace tavolet
