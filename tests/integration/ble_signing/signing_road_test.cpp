// authorize, then signHash, through the real tavolet-service: a full 10 s scan, the
// fake phone's signature back to the client, the link's log lines, no session left;
// once for each order in which BlueZ may tell of the connection.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/json/json.hpp"
#include "harness.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/temp_home.hpp"

namespace tavolet {
namespace {

using namespace std::chrono_literals;
using fake::calls;
using fake::events;
using fake::Records;

// One row per order in which BlueZ tells of a connection (tests/fake_bluez/fake_bluez.cpp);
// the first is the usual real one and signs twice: the phone new to the daemon, then
// known to it, with its GATT objects kept.
struct Order {
  const char* scenario;
  int signatures;
};

class SigningRoad : public ::testing::TestWithParam<Order> {};

TEST_P(SigningRoad, AuthorizeThenSignHashThroughTheRealService) {
  const auto& order = GetParam();
  fake::FakeBluez bluez({order.scenario, {}, true});  // the service inherits DBUS_SYSTEM_BUS_ADDRESS
  testing::TempHome home;
  std::filesystem::create_directories(home.data_dir());
  std::ofstream(home.data_dir() / "devices.json")
      << R"([{"device_id":"phone-1","pc_name":"desk-1","windows_public_key_jwk":"{}","qes_cert_der":[48,3,2,1,0],"paired_at":0}])";

  testing::ChildOptions options;
  options.program = TAVOLET_SERVICE_BIN;
  options.output_dir = home.path();
  options.env = testing::service_environment(home.path());
  options.env["SPDLOG_LEVEL"] = "info";
  testing::ChildProcess service(options);
  ASSERT_TRUE(testing::wait_for_listening(9001, service));

  auto authorized = testing::post(9001, "/csc/v2/credentials/authorize", R"({"credentialID":"phone-1"})");
  ASSERT_TRUE(authorized);
  ASSERT_EQ(authorized->status, 200);
  auto token = json::parse_value(authorized->body);
  ASSERT_TRUE(token);
  const auto* sad = token->find("SAD");
  ASSERT_TRUE(sad);

  for (int round = 1; round <= order.signatures; ++round) {
    SCOPED_TRACE("signature " + std::to_string(round));
    auto started = std::chrono::steady_clock::now();
    auto signed_reply = testing::post(
        9001, "/csc/v2/signatures/signHash",
        R"({"credentialID":"phone-1","SAD":")" + sad->string +
            R"(","hash":["AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"],"hashAlgo":"2.16.840.1.101.3.4.2.1"})");
    auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(signed_reply);
    ASSERT_EQ(signed_reply->status, 200) << service.stdout_text();
    EXPECT_GE(elapsed, 10s);  // the scan always runs its full ten seconds

    auto reply = json::parse_value(signed_reply->body);
    ASSERT_TRUE(reply);
    const auto* signatures = reply->find("signatures");
    ASSERT_TRUE(signatures && signatures->kind == json::Value::Kind::array && signatures->array.size() == 1);
    EXPECT_TRUE(fake::verify_signature(bluez.key_path(), std::vector<uint8_t>(32, 0), signatures->array[0].string));
    ASSERT_TRUE(bluez.wait_until([&](const Records& r) { return static_cast<int>(events(r, "client-left").size()) == round; }));
  }

  auto records = bluez.records();
  auto writes = calls(records, "WriteValue");
  ASSERT_EQ(writes.size(), static_cast<std::size_t>(order.signatures));
  EXPECT_EQ(writes.at(0).detail,
            "type=command value=" +
                fake::hex(R"({"deviceId":"phone-1","hash":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","type":"qes"})"));
  EXPECT_EQ(calls(records, "StopNotify").size(), writes.size());
  EXPECT_EQ(calls(records, "Device1.Disconnect").size(), writes.size());
  EXPECT_TRUE(testing::eventually([&] {
    auto out = service.stdout_text();
    return out.find("Connected to Tavolet Android device") != std::string::npos &&
           out.find("Disconnected from Tavolet Android device") != std::string::npos;
  }, 10s)) << service.stdout_text();
  EXPECT_EQ(service.stdout_text().find("ERROR"), std::string::npos) << service.stdout_text();
}

INSTANTIATE_TEST_SUITE_P(BluezOrders, SigningRoad,
                         ::testing::Values(Order{"sign", 2}, Order{"connected-before-reply", 1},
                                           Order{"connected-after-reply", 1}, Order{"gatt-before-resolved", 1}),
                         [](const auto& info) {
                           std::string name = info.param.scenario;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace tavolet
