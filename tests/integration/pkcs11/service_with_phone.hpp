#pragma once
// The real tavolet-service with the fake phone on a private bus, and the phones paired
// in its devices.json (rewritten before each start). certificate() is a certificate of
// the fake phone's own key, so the phone's signatures verify against it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "harness.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_home.hpp"

namespace tavolet::testing {

struct PairedPhone {
  std::string device_id;
  std::vector<uint8_t> certificate_der;
};

class ServiceWithPhone {
 public:
  explicit ServiceWithPhone(const std::string& scenario = "sign");

  std::vector<uint8_t> certificate(const std::string& common_name) const;
  // Writes devices.json and starts the service; false when it does not listen.
  bool start(const std::vector<PairedPhone>& phones);
  void stop();
  std::string log() const;
  const fake::FakeBluez& bluez() const { return bluez_; }
  const std::filesystem::path& home() const { return home_.path(); }

 private:
  fake::FakeBluez bluez_;
  TempHome home_;
  std::optional<ChildProcess> service_;
  int runs_ = 0;
};

}  // namespace tavolet::testing
