// The service follows devices.json while it serves: a phone added to the file (renamed
// into place, as a new pairing does) is listed, authorized and signs with the fake
// phone without a restart; an unusable file keeps the list with one error line; a
// deleted file unpairs every phone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "harness.hpp"
#include "tests/support/certificates.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/temp_home.hpp"

namespace tavolet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint16_t port = 9001;

struct Phone {
  std::string id;
  std::vector<uint8_t> der;
};

// Returns the text instead of writing it, so the test can save it whole, under another name, or
// cut short.
std::string devices_text(const std::vector<Phone>& phones) {
  std::string text;
  json::Writer w(text);
  w.begin_array();
  for (const auto& phone : phones) {
    w.begin_object().key("device_id").string(phone.id).key("pc_name").string("desk-1");
    w.key("windows_public_key_jwk").string("{}").key("qes_cert_der").begin_array();
    for (uint8_t byte : phone.der) w.integer(uint64_t{byte});
    w.end_array().key("paired_at").integer(int64_t{1'700'000'000}).end_object();
  }
  w.end_array();
  return text;
}

std::vector<std::string> listed() {
  auto reply = testing::post(port, "/csc/v2/credentials/list", "{}");
  // A failed request gives a marker entry, not an empty list. Otherwise the wait for an empty list
  // after the file is deleted would also succeed when the service had stopped answering.
  if (!reply || reply->status != 200) return {"<no list>"};
  auto body = json::parse_value(reply->body);
  std::vector<std::string> ids;
  for (const auto& id : body->find("credentialIDs")->array) ids.push_back(id.string);
  return ids;
}

// The SAD, or nothing with the status in `status`.
std::optional<std::string> authorize(const std::string& id, int& status) {
  auto reply = testing::post(port, "/csc/v2/credentials/authorize", R"({"credentialID":")" + id + R"("})");
  // No reply at all is reported as status 0, which no HTTP response uses.
  status = reply ? reply->status : 0;
  if (status != 200) return std::nullopt;
  return json::parse_value(reply->body)->find("SAD")->string;
}

// One service process runs through every stage, since the point is that changes take effect
// without a restart. Each stage starts from the list the previous one left.
TEST(ServiceFollowsDevicesFile, APhoneAddedWhileItServesIsListedAuthorizedAndSigns) {
  ASSERT_FALSE(testing::wait_for_port(port, 0ms)) << "127.0.0.1:9001 is already taken";
  fake::FakeBluez bluez;  // the service inherits DBUS_SYSTEM_BUS_ADDRESS
  testing::TempHome home;
  const fs::path dir = home.data_dir();
  const fs::path file = dir / "devices.json";
  fs::create_directories(dir);
  const Phone other{"phone-0", {48, 3, 2, 1, 0}};
  // The certificate is made from the fake phone's own key, so the signature can be checked against
  // that key later. The other phone's bytes are no certificate, yet it is still expected in the
  // list.
  const Phone signer{"phone-1", testing::make_certificate({.key_pem = bluez.key_path()})};
  std::ofstream(file) << devices_text({other});

  testing::ChildOptions options;
  options.program = TAVOLET_SERVICE_BIN;
  options.output_dir = home.path();
  options.env = testing::service_environment(home.path());
  testing::ChildProcess service(options);
  ASSERT_TRUE(testing::wait_for_listening(port, service)) << service.stderr_text();
  ASSERT_EQ(listed(), std::vector<std::string>{"phone-0"});
  int status = 0;
  // Shows that the phone is unknown at first, so its later success must come from the changed
  // file.
  EXPECT_FALSE(authorize("phone-1", status));
  EXPECT_EQ(status, 404);

  // Paired meanwhile: the new file is renamed into place.
  std::ofstream(dir / ".devices.json.new") << devices_text({other, signer});
  // A rename within one directory replaces the file in a single step, so the service cannot read a
  // partly written list.
  fs::rename(dir / ".devices.json.new", file);
  ASSERT_TRUE(testing::eventually([] { return listed() == std::vector<std::string>{"phone-0", "phone-1"}; }))
      << service.stdout_text();
  auto sad = authorize("phone-1", status);
  ASSERT_TRUE(sad) << status;
  auto signed_reply = testing::post(
      port, "/csc/v2/signatures/signHash",
      R"({"credentialID":"phone-1","SAD":")" + *sad +
          R"(","hash":["AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"],"hashAlgo":"2.16.840.1.101.3.4.2.1"})");
  ASSERT_TRUE(signed_reply);
  ASSERT_EQ(signed_reply->status, 200) << signed_reply->body << "\n" << service.stdout_text();
  auto reply = json::parse_value(signed_reply->body);
  ASSERT_TRUE(reply);
  const auto& signatures = reply->find("signatures")->array;
  ASSERT_EQ(signatures.size(), 1u);
  // The signature has to verify over the same 32 bytes that were posted as the hash.
  EXPECT_TRUE(fake::verify_signature(bluez.key_path(), std::vector<uint8_t>(32, 0), signatures[0].string));

  // Saved half-edited in place: the list stays, and the service says why.
  std::ofstream(file, std::ios::trunc) << devices_text({other, signer}).substr(0, 40);
  // The error line has to be awaited first. Checking the list straight away could pass merely
  // because the service had not yet looked at the damaged file.
  ASSERT_TRUE(testing::eventually([&] { return service.stdout_text().contains("Cannot use devices.json: "); }));
  EXPECT_EQ(listed(), (std::vector<std::string>{"phone-0", "phone-1"}));
  EXPECT_TRUE(authorize("phone-1", status)) << status;

  fs::remove(file);
  // A missing file is treated differently from an unusable one: it empties the list, while the
  // damaged file left both phones in place.
  ASSERT_TRUE(testing::eventually([] { return listed().empty(); }));
  EXPECT_FALSE(authorize("phone-1", status));
  EXPECT_EQ(status, 404);

  const auto lines = testing::non_empty_lines(service.stdout_text());
  // One line in total means that the damaged file was reported once, and that neither the added
  // phone, the signature nor the deletion logged anything at this level.
  ASSERT_EQ(lines.size(), 1u) << service.stdout_text();
  // The message gives the path of the value being read, the pc_name of entry 0, and column 40, the
  // length of the truncated text.
  EXPECT_TRUE(lines[0].contains("error store: Cannot use devices.json: [0].pc_name: EOF while parsing a string at line 1 column 40")) << lines[0];
}

}  // namespace
}  // namespace tavolet
