// The worked example of docs/pairing.md, value by value, against the code: the phone's
// developers build their side from that document alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <span>
#include <string>

#include "core/ble/companion_ble_client.hpp"
#include "core/cert/certificate.hpp"
#include "core/cert/signature_check.hpp"
#include "core/pair/code.hpp"
#include "core/pair/computer_name.hpp"
#include "core/pair/desktop_key.hpp"
#include "core/pair/record.hpp"
#include "core/pair/reply_pieces.hpp"
#include "core/pair/request.hpp"
#include "core/pair/transcript.hpp"
#include "core/util/base64.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/run_to_end.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/unit/pair/phone_double.hpp"

namespace tavolet::pair {
namespace {

namespace fs = std::filesystem;
using testing::from_hex;

// The document's example blocks: ```text example:<name> … ```
std::map<std::string, std::string> example_blocks() {
  const std::string doc = testing::read_text(fs::path(TAVOLET_SOURCE_DIR) / "docs/pairing.md");
  std::map<std::string, std::string> blocks;
  const std::string opening = "```text example:";
  for (std::size_t at = doc.find(opening); at != std::string::npos; at = doc.find(opening, at)) {
    const std::size_t name_end = doc.find('\n', at);
    const std::size_t body_end = doc.find("\n```", name_end);
    if (name_end == std::string::npos || body_end == std::string::npos) break;
    blocks[doc.substr(at + opening.size(), name_end - at - opening.size())] =
        doc.substr(name_end + 1, body_end - name_end - 1);
    at = body_end + 4;
  }
  return blocks;
}

template <std::size_t N>
std::array<uint8_t, N> fixed(const std::vector<uint8_t>& bytes) {
  std::array<uint8_t, N> out{};
  EXPECT_EQ(bytes.size(), N);
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

std::string hex(std::span<const uint8_t> bytes) {
  std::string out;
  for (uint8_t b : bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

class WorkedExample : public ::testing::Test {
 protected:
  std::map<std::string, std::string> doc = example_blocks();
  testing::TempHome home;
  std::string jwk;
  Secret secret{};

  void SetUp() override {
    for (const char* name : {"desktop-key", "jwk", "k", "computer-name", "s", "code", "tag", "advertising-data",
                             "scan-response", "nonce", "request", "phone-key", "phone-certificate", "device-id", "t",
                             "mac", "proof", "reply", "pieces", "record"})
      ASSERT_TRUE(doc.contains(name)) << "docs/pairing.md has no example block " << name;
    fs::copy_file(testing::example_dir() / "desktop_key.pem", home.path() / desktop_key_file);
    // As the programs make it: a key that others may read is refused.
    fs::permissions(home.path() / desktop_key_file, fs::perms::owner_read | fs::perms::owner_write);
    auto key = DesktopKey::load_or_create(home.path());
    ASSERT_TRUE(key) << key.error().message;
    jwk = key->jwk();
    secret = fixed<16>(from_hex(doc["s"]));
  }
};

TEST_F(WorkedExample, TheKeysAndCertificateAreTheTestFixtures) {
  EXPECT_EQ(doc["desktop-key"] + "\n", testing::read_text(testing::example_dir() / "desktop_key.pem"));
  EXPECT_EQ(doc["phone-key"] + "\n", testing::read_text(testing::example_dir() / "phone_key.pem"));
  EXPECT_EQ(doc["phone-certificate"] + "\n", testing::read_text(testing::example_dir() / "phone_cert.pem"));
}

TEST_F(WorkedExample, CodeTagAndAdvertisementAreTheDesktops) {
  EXPECT_EQ(jwk, doc["jwk"]);
  EXPECT_EQ(computer_name_from(std::nullopt, doc["computer-name"]), doc["computer-name"]) << "a name kept as it is";
  PairingCode code = make_code(secret, jwk, doc["computer-name"]);
  EXPECT_EQ(code.text, doc["code"]);
  EXPECT_NE(code.text.find("&k=" + base64::encode_url(from_hex(doc["k"])) + "&"), std::string::npos)
      << "K in hexadecimal is the k of the code";
  EXPECT_EQ(hex(code.tag), doc["tag"]);

  auto uuid = ble::SERVICE_UUID.bytes();
  std::reverse(uuid.begin(), uuid.end());
  std::vector<uint8_t> advertising{0x02, 0x01, 0x06, 0x11, 0x07};
  advertising.insert(advertising.end(), uuid.begin(), uuid.end());
  std::vector<uint8_t> scan_response{0x19, 0x21};
  scan_response.insert(scan_response.end(), uuid.begin(), uuid.end());
  scan_response.insert(scan_response.end(), code.tag.begin(), code.tag.end());
  EXPECT_EQ(hex(advertising), doc["advertising-data"]);
  EXPECT_EQ(hex(scan_response), doc["scan-response"]);
}

TEST_F(WorkedExample, RequestTranscriptMacAndProofAgree) {
  const auto nonce = fixed<16>(from_hex(doc["nonce"]));
  const std::string request = pair_request(jwk, nonce, doc["computer-name"]);
  EXPECT_EQ(request, doc["request"]);

  const auto phone = testing::PhoneDouble::example();
  auto transcript = transcript_digest(request, doc["device-id"], phone.certificate());
  ASSERT_TRUE(transcript);
  EXPECT_EQ(hex(*transcript), doc["t"]);
  EXPECT_EQ(hex(*reply_mac(secret, *transcript)), doc["mac"]);

  auto certificate = cert::read_certificate(phone.certificate());
  ASSERT_TRUE(certificate);
  auto key = cert::EcdsaKey::of(certificate->key);
  ASSERT_TRUE(key) << key.error().message;
  auto proof = base64::decode_standard(doc["proof"]);
  ASSERT_TRUE(proof);
  EXPECT_TRUE(key->verifies(*transcript, *proof)) << "the example's proof is a signature of T by the phone's key";

  const std::string expected_reply = testing::reply_text({.certificate = base64::encode_standard(phone.certificate()),
                                                          .device_id = doc["device-id"],
                                                          .mac = base64::encode_standard(*reply_mac(secret, *transcript)),
                                                          .proof = doc["proof"]});
  EXPECT_EQ(expected_reply, doc["reply"]);
}

TEST_F(WorkedExample, PiecesInAnyOrderGiveTheReplyAndTheRecordIsWritten) {
  const std::string reply = doc["reply"];
  std::vector<std::vector<uint8_t>> notifications;
  const std::regex line("([0-9a-f ]{11})  reply\\[(\\d+):(\\d+)\\]");
  const std::string pieces = doc["pieces"];
  for (auto it = std::sregex_iterator(pieces.begin(), pieces.end(), line); it != std::sregex_iterator(); ++it) {
    auto value = from_hex((*it)[1].str());
    const auto begin = std::stoul((*it)[2]), end = std::stoul((*it)[3]);
    EXPECT_LE(value.size() + end - begin, 180u) << "a value a BlueZ phone sends with an MTU of 185";
    value.insert(value.end(), reply.begin() + static_cast<long>(begin), reply.begin() + static_cast<long>(end));
    notifications.push_back(std::move(value));
  }
  ASSERT_EQ(notifications.size(), 4u);
  ReplyPieces collected;
  const auto whole_after = [&](std::size_t i) {
    auto added = collected.add(notifications[i]);
    EXPECT_TRUE(added) << added.error().message;
    return added.value_or(false);
  };
  for (std::size_t i : {2, 0, 3}) EXPECT_FALSE(whole_after(i));
  EXPECT_TRUE(whole_after(1));
  EXPECT_EQ(collected.text(), reply);

  const auto nonce = fixed<16>(from_hex(doc["nonce"]));
  const Exchange exchange{pair_request(jwk, nonce, doc["computer-name"]), secret, doc["computer-name"], jwk};
  const fs::path devices = home.path() / "devices.json";
  auto recorded = testing::run_to_end(record_reply(exchange, collected.text(), devices, 1767225600));
  ASSERT_TRUE(recorded) << recorded.error().message;
  EXPECT_EQ(recorded->phone.common_name, "Zoë Example");
  EXPECT_EQ(recorded->phone.device_id, doc["device-id"]);
  EXPECT_EQ(recorded->addition, Addition::appended);
  EXPECT_EQ(testing::read_file(devices), "[\n" + doc["record"] + "\n]\n");
}

}  // namespace
}  // namespace tavolet::pair
