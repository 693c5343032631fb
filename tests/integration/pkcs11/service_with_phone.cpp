/*
 * Each start() stops the running service, writes the given phones to devices.json and then
 * launches the process, so the file is in place before the service can read it. The fake phone and
 * the home directory live as long as the object, so the phone's key stays the same across
 * restarts. stop() polls until port 9001 refuses connections, because the next start() could
 * otherwise mistake the old listener for the new one.
 */
#include "service_with_phone.hpp"

#include <fstream>

#include "core/json/json.hpp"
#include "phone_keys.hpp"

namespace tavolet::testing {

ServiceWithPhone::ServiceWithPhone(const std::string& scenario)
    : bluez_(fake::FakeBluezOptions{scenario, {"--advertise-delay-ms", "0", "--reply-delay-ms", "0"}, true}) {}

std::vector<uint8_t> ServiceWithPhone::certificate(const std::string& common_name) const {
  auto key = read_private_key(bluez_.key_path());
  return certificate_for(key.get(), common_name);
}

bool ServiceWithPhone::start(const std::vector<PairedPhone>& phones) {
  stop();
  std::filesystem::create_directories(home_.data_dir());
  std::string text;
  json::Writer w(text);
  w.begin_array();
  for (const auto& phone : phones) {
    w.begin_object().key("device_id").string(phone.device_id).key("pc_name").string("desk");
    w.key("windows_public_key_jwk").string("{}").key("qes_cert_der").begin_array();
    for (uint8_t byte : phone.certificate_der) w.integer(uint64_t{byte});
    w.end_array().key("paired_at").integer(int64_t{0}).end_object();
  }
  w.end_array();
  std::ofstream(home_.data_dir() / "devices.json") << text;

  ChildOptions options;
  options.program = TAVOLET_SERVICE_BIN;
  // The counter gives service-1, service-2 and so on, so the output of one run is not mixed with
  // that of the next.
  options.output_dir = home_.path() / ("service-" + std::to_string(++runs_));
  options.env = service_environment(home_.path());
  options.env["SPDLOG_LEVEL"] = "info";
  service_.emplace(options);
  return wait_for_listening(9001, *service_);
}

void ServiceWithPhone::stop() {
  if (!service_) return;
  service_->kill();
  service_.reset();
  eventually([] { return !wait_for_port(9001, std::chrono::milliseconds(0)); });
}

std::string ServiceWithPhone::log() const { return service_ ? service_->stdout_text() : std::string(); }

}  // namespace tavolet::testing
