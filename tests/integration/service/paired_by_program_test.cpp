// A phone paired by tavolet-pair while tavolet-service serves is listed, authorized and
// signs without a restart, and its signature verifies with the certificate the pairing
// stored.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "core/store/device_file.hpp"
#include "core/util/base64.hpp"
#include "harness.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/temp_home.hpp"

namespace tavolet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint16_t port = 9001;

std::vector<std::string> listed() {
  auto reply = testing::post(port, "/csc/v2/credentials/list", "{}");
  if (!reply || reply->status != 200) return {"<no list>"};
  auto body = json::parse_value(reply->body);
  std::vector<std::string> ids;
  for (const auto& id : body->find("credentialIDs")->array) ids.push_back(id.string);
  return ids;
}

// Whether the DER signature verifies over the digest with the certificate's key.
bool verifies_with(const std::vector<uint8_t>& certificate_der, const std::vector<uint8_t>& digest,
                   const std::vector<uint8_t>& signature) {
  const unsigned char* cursor = certificate_der.data();
  X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(certificate_der.size()));
  if (!certificate) return false;
  bool ok = false;
  if (EVP_PKEY* key = X509_get0_pubkey(certificate)) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    ok = ctx && EVP_PKEY_verify_init(ctx) == 1 &&
         EVP_PKEY_verify(ctx, signature.data(), signature.size(), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
  }
  X509_free(certificate);
  return ok;
}

TEST(ServiceWithPairProgram, APhonePairedFromTheTerminalSignsWithoutARestart) {
  ASSERT_FALSE(testing::wait_for_port(port, 0ms)) << "127.0.0.1:9001 is already taken";
  fake::FakeBluez bluez({"sign", {"--cn", "Zoë Example", "--device-id", "zoe-phone"}, true, true});
  testing::TempHome home;

  testing::ChildOptions options;
  options.program = TAVOLET_SERVICE_BIN;
  options.output_dir = home.path() / "service";
  options.env = testing::service_environment(home.path());
  testing::ChildProcess service(options);
  ASSERT_TRUE(testing::wait_for_listening(port, service)) << service.stderr_text();
  ASSERT_TRUE(listed().empty());

  options.program = TAVOLET_PAIR_BIN;
  options.output_dir = home.path() / "pair";
  testing::ChildProcess pairing(options);
  std::string code;
  ASSERT_TRUE(testing::eventually([&] {
    for (const auto& line : testing::non_empty_lines(pairing.stdout_text()))
      if (line.starts_with("Code: ")) code = line.substr(6);
    return !code.empty();
  })) << pairing.stdout_text() << pairing.stderr_text();
  bluez.write_pair_code(code);
  auto paired = pairing.wait_for_exit();
  ASSERT_TRUE(paired && paired->success()) << pairing.stdout_text() << pairing.stderr_text();
  EXPECT_EQ(testing::non_empty_lines(pairing.stdout_text()).back(), "Paired Zoë Example (zoe-phone)");

  ASSERT_TRUE(testing::eventually([] { return listed() == std::vector<std::string>{"zoe-phone"}; }))
      << service.stdout_text();
  auto authorized = testing::post(port, "/csc/v2/credentials/authorize", R"({"credentialID":"zoe-phone"})");
  ASSERT_TRUE(authorized && authorized->status == 200);
  const std::string sad = json::parse_value(authorized->body)->find("SAD")->string;

  const std::vector<uint8_t> digest{0x5e, 0x88, 0x48, 0x98, 0xda, 0x28, 0x04, 0x71, 0x51, 0xd0, 0xe5,
                                    0x6f, 0x8d, 0xc6, 0x29, 0x27, 0x73, 0x60, 0x3d, 0x0d, 0x6a, 0xab,
                                    0xbd, 0xd6, 0x2a, 0x11, 0xef, 0x72, 0x1d, 0x15, 0x42, 0xd8};
  auto signed_reply = testing::post(port, "/csc/v2/signatures/signHash",
                                    R"({"credentialID":"zoe-phone","SAD":")" + sad + R"(","hash":[")" +
                                        base64::encode_standard(digest) +
                                        R"("],"hashAlgo":"2.16.840.1.101.3.4.2.1"})");
  ASSERT_TRUE(signed_reply);
  ASSERT_EQ(signed_reply->status, 200) << signed_reply->body << "\n" << service.stdout_text();
  auto reply = json::parse_value(signed_reply->body);
  ASSERT_TRUE(reply);
  const auto& signatures = reply->find("signatures")->array;
  ASSERT_EQ(signatures.size(), 1u);
  auto signature = base64::decode_standard(signatures[0].string);
  ASSERT_TRUE(signature);

  auto devices = load_device_file(home.data_dir() / "devices.json");
  ASSERT_TRUE(devices) << devices.error().message;
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_TRUE(verifies_with((*devices)[0].qes_cert_der, digest, *signature));
  EXPECT_TRUE(testing::non_empty_lines(service.stdout_text()).empty()) << service.stdout_text();
}

}  // namespace
}  // namespace tavolet
