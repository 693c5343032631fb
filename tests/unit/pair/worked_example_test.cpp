// The worked example of docs/pairing.md, value by value, against the code: the phone's
// developers build their side from that document alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <variant>

#include "core/ble/companion_ble_client.hpp"
#include "core/cert/certificate.hpp"
#include "core/cert/signature_check.hpp"
#include "core/pair/code.hpp"
#include "core/pair/computer_name.hpp"
#include "core/pair/desktop_key.hpp"
#include "core/pair/macs.hpp"
#include "core/pair/outcome.hpp"
#include "core/pair/reply_check.hpp"
#include "core/pair/reply_pieces.hpp"
#include "core/pair/request.hpp"
#include "core/pair/wait_signal.hpp"
#include "core/util/base64.hpp"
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
  // Each pass starts just behind the fence that closed the last block. The block's name is
  // whatever follows the opening up to the end of that line, and a name used twice keeps the later
  // body.
  for (std::size_t at = doc.find(opening); at != std::string::npos; at = doc.find(opening, at)) {
    const std::size_t name_end = doc.find('\n', at);
    const std::size_t body_end = doc.find("\n```", name_end);
    // A heading line or a body that runs into the end of the document ends the scan, and the
    // blocks gathered so far are kept.
    if (name_end == std::string::npos || body_end == std::string::npos) break;
    // The newline in front of the closing fence is left out of the body, so comparisons with whole
    // files have to add it back.
    blocks[doc.substr(at + opening.size(), name_end - at - opening.size())] =
        doc.substr(name_end + 1, body_end - name_end - 1);
    at = body_end + 4;
  }
  return blocks;
}

// A wrong length is recorded as a test failure without stopping the test. The copy takes the
// smaller of the two sizes, so it stays inside both buffers, and a short input leaves zeros at the
// end.
template <std::size_t N>
std::array<uint8_t, N> fixed(const std::vector<uint8_t>& bytes) {
  std::array<uint8_t, N> out{};
  EXPECT_EQ(bytes.size(), N);
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

// Gives the form the document writes bytes in, so results compare as text: the bytes 0x0f and 0xa0
// become "0f a0".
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

// SetUp feeds the document's secret, nonce and names through the code under test, and the tests
// compare what comes out with the document's other blocks. The request and the transcript are
// computed here, never copied from the document, otherwise comparing them would prove nothing.
class WorkedExample : public ::testing::Test {
 protected:
  std::map<std::string, std::string> doc = example_blocks();
  testing::TempHome home;
  std::optional<DesktopKey> key;
  std::string jwk;
  Secret secret{};
  Nonce nonce{};
  Exchange exchange{};
  Digest transcript{};
  testing::PhoneDouble phone = testing::PhoneDouble::example();

  void SetUp() override {
    // The tests read blocks with doc[...], which adds an empty string for a name that is not
    // there. Checking the names first turns a renamed block into a clear failure here.
    for (const char* name :
         {"desktop-key", "jwk", "k", "computer-name", "s", "code", "tag", "advertising-data", "scan-response", "nonce",
          "request-mac", "request", "wait-signal", "phone-key", "phone-certificate", "device-id", "t", "reply-mac",
          "proof-digest", "proof", "reply", "pieces", "declined-mac", "declined", "refusal", "refused-mac", "refused",
          "paired-mac", "desktop-proof-digest", "paired"})
      ASSERT_TRUE(doc.contains(name)) << "docs/pairing.md has no example block " << name;
    // The example's key has to be in place before load_or_create looks in the directory, because
    // the jwk, the code's tag and the transcript are all derived from it.
    fs::copy_file(testing::example_dir() / "desktop_key.pem", home.path() / desktop_key_file);
    // As the programs make it: a key that others may read is refused.
    fs::permissions(home.path() / desktop_key_file, fs::perms::owner_read | fs::perms::owner_write);
    auto loaded = DesktopKey::load_or_create(home.path());
    ASSERT_TRUE(loaded) << loaded.error().message;
    key = std::move(*loaded);
    jwk = key->jwk();
    secret = fixed<16>(from_hex(doc["s"]));
    nonce = fixed<16>(from_hex(doc["nonce"]));
    auto request = pair_request(secret, jwk, nonce, doc["computer-name"]);
    ASSERT_TRUE(request) << request.error().message;
    exchange = Exchange{*request, secret, nonce, doc["computer-name"], jwk};
    // The certificate comes from the phone double in DER form, while the document shows it as PEM.
    // The fixture test below ties the two to the same files.
    auto t = transcript_digest(jwk, nonce, doc["computer-name"], doc["device-id"], phone.certificate());
    ASSERT_TRUE(t);
    transcript = *t;
  }

  // A key that verifies what the certificate (DER) certifies.
  static cert::EcdsaKey key_of(std::span<const uint8_t> der) {
    auto certificate = cert::read_certificate(der);
    EXPECT_TRUE(certificate);
    auto ecdsa = cert::EcdsaKey::of(certificate->key);
    EXPECT_TRUE(ecdsa) << ecdsa.error().message;
    return *ecdsa;
  }
  // A member of a flat JSON object whose strings hold no escapes.
  static std::string member(const std::string& text, const std::string& name) {
    // The match is on the exact bytes, with no space around the colon, and the value runs to the
    // next quote. From {"type":"x"} the member type gives x; a member that is missing gives an
    // empty string.
    const std::string opening = "\"" + name + "\":\"";
    const auto at = text.find(opening);
    if (at == std::string::npos) return {};
    const auto begin = at + opening.size();
    return text.substr(begin, text.find('"', begin) - begin);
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
  auto code = make_code(secret, jwk, doc["computer-name"]);
  ASSERT_TRUE(code) << code.error().message;
  EXPECT_EQ(code->text, doc["code"]);
  // The ampersands on both sides make this match the whole parameter, so a k that merely begins
  // with the right characters would fail.
  EXPECT_NE(code->text.find("&k=" + base64::encode_url(from_hex(doc["k"])) + "&"), std::string::npos)
      << "K in hexadecimal is the k of the code";
  EXPECT_EQ(hex(code->tag), doc["tag"]);

  // Bluetooth advertisements carry a 128-bit UUID with its least significant byte first, the
  // reverse of the order in which it is written.
  auto uuid = ble::SERVICE_UUID.bytes();
  std::reverse(uuid.begin(), uuid.end());
  // A length byte counts what follows it: 0x02 covers two bytes, and 0x11 is 17, one type byte and
  // the 16 bytes of the UUID.
  std::vector<uint8_t> advertising{0x02, 0x01, 0x06, 0x11, 0x07};
  advertising.insert(advertising.end(), uuid.begin(), uuid.end());
  // 0x19 is 25: one type byte, the 16 bytes of the UUID, and 8 left for the tag.
  std::vector<uint8_t> scan_response{0x19, 0x21};
  scan_response.insert(scan_response.end(), uuid.begin(), uuid.end());
  scan_response.insert(scan_response.end(), code->tag.begin(), code->tag.end());
  EXPECT_EQ(hex(advertising), doc["advertising-data"]);
  EXPECT_EQ(hex(scan_response), doc["scan-response"]);
}

TEST_F(WorkedExample, TheRequestCarriesItsMacAndTheWaitSignalIsTheDesktops) {
  EXPECT_EQ(exchange.request, doc["request"]);
  auto mac = request_mac(secret, jwk, nonce, doc["computer-name"]);
  ASSERT_TRUE(mac);
  EXPECT_EQ(hex(*mac), doc["request-mac"]);
  // Inside the JSON the mac is in standard base64, unlike the k of the code, which uses the URL
  // alphabet.
  EXPECT_EQ(member(exchange.request, "mac"), base64::encode_standard(*mac));

  const std::string signal = doc["wait-signal"];
  // Four bytes in hexadecimal with their spaces take 11 characters and the double space two more,
  // so the mac's text starts at 13.
  ASSERT_EQ(signal.substr(0, 13), "ff ff 00 00  ");
  auto wait = wait_mac(secret, nonce);
  ASSERT_TRUE(wait);
  EXPECT_EQ(signal.substr(13), hex(*wait));
  EXPECT_EQ(read_wait_signal(exchange, from_hex(signal)), WaitSignal::valid);
}

TEST_F(WorkedExample, TranscriptReplyAndProofAgreeAndThePhoneIsAccepted) {
  EXPECT_EQ(hex(transcript), doc["t"]);
  auto mac = reply_mac(secret, transcript);
  auto digest = proof_digest(transcript);
  ASSERT_TRUE(mac && digest);
  EXPECT_EQ(hex(*mac), doc["reply-mac"]);
  EXPECT_EQ(hex(*digest), doc["proof-digest"]);
  auto proof = base64::decode_standard(doc["proof"]);
  ASSERT_TRUE(proof);
  // The proof is verified, not recomputed and compared: an ECDSA signature normally differs each
  // time it is made, even over the same digest.
  EXPECT_TRUE(key_of(phone.certificate()).verifies(*digest, *proof))
      << "the example's proof is a signature of the proof digest by the phone's key";

  // Building the reply from its parts and comparing the text also fixes the order and the spelling
  // of its members.
  EXPECT_EQ(testing::reply_text({.certificate = base64::encode_standard(phone.certificate()),
                                 .device_id = doc["device-id"],
                                 .mac = base64::encode_standard(*mac),
                                 .proof = doc["proof"]}),
            doc["reply"]);
  auto verdict = judge_reply(exchange, doc["reply"]);
  ASSERT_TRUE(verdict) << verdict.error().message;
  ASSERT_TRUE(std::holds_alternative<Accepted>(*verdict));
  const auto& accepted = std::get<Accepted>(*verdict);
  EXPECT_EQ(accepted.phone.common_name, "Zoë Example");
  EXPECT_EQ(accepted.phone.device_id, doc["device-id"]);
  // The outcomes' macs are made over this transcript, so the desktop must arrive at the same one
  // from the reply alone.
  EXPECT_EQ(accepted.transcript, transcript);
}

TEST_F(WorkedExample, PiecesInAnyOrderGiveTheReply) {
  const std::string reply = doc["reply"];
  std::vector<std::vector<uint8_t>> notifications;
  // A line holds a four-byte header in hexadecimal, then the half-open range of the reply's bytes
  // that follow it.
  const std::regex line("([0-9a-f ]{11})  reply\\[(\\d+):(\\d+)\\]");
  const std::string pieces = doc["pieces"];
  for (auto it = std::sregex_iterator(pieces.begin(), pieces.end(), line); it != std::sregex_iterator(); ++it) {
    auto value = from_hex((*it)[1].str());
    const auto begin = std::stoul((*it)[2]), end = std::stoul((*it)[3]);
    // A notification spends 3 bytes of the MTU on its own header, so 185 leaves 182. With the 4
    // bytes of the piece's header, a range such as [0:178] just fits.
    EXPECT_LE(value.size() + end - begin, 182u) << "a value notified with an MTU of 185";
    value.insert(value.end(), reply.begin() + static_cast<long>(begin), reply.begin() + static_cast<long>(end));
    notifications.push_back(std::move(value));
  }
  ASSERT_EQ(notifications.size(), 4u);
  ReplyPieces collected;
  // Adds one piece and tells whether the reply is now whole. An error is recorded as a failure and
  // counts as not whole.
  const auto whole_after = [&](std::size_t i) {
    auto added = collected.add(notifications[i]);
    EXPECT_TRUE(added) << added.error().message;
    return added.value_or(false);
  };
  // Piece 1 is held back to the end. The last piece arrives before it, so having seen the highest
  // index must not pass for having the whole reply.
  for (std::size_t i : {2, 0, 3}) EXPECT_FALSE(whole_after(i));
  EXPECT_TRUE(whole_after(1));
  EXPECT_EQ(collected.text(), reply);
}

TEST_F(WorkedExample, TheDeclinedReplyIsThePhonesForThisNonce) {
  // This mac covers the nonce where the accepted reply's covers the transcript: a declining reply
  // carries no certificate, and the transcript cannot be made without one.
  auto mac = declined_mac(secret, nonce, member(doc["declined"], "error"));
  ASSERT_TRUE(mac);
  EXPECT_EQ(hex(*mac), doc["declined-mac"]);
  EXPECT_EQ(testing::reply_text({.error = member(doc["declined"], "error"), .mac = base64::encode_standard(*mac)}),
            doc["declined"]);
  auto verdict = judge_reply(exchange, doc["declined"]);
  ASSERT_TRUE(verdict) << verdict.error().message;
  ASSERT_TRUE(std::holds_alternative<Declined>(*verdict));
  EXPECT_EQ(std::get<Declined>(*verdict).text, member(doc["declined"], "error"));
}

TEST_F(WorkedExample, TheOutcomesAreTheDesktops) {
  auto refused = refused_outcome(secret, transcript, doc["refusal"]);
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_EQ(*refused, doc["refused"]);
  EXPECT_EQ(hex(*refused_mac(secret, transcript, doc["refusal"])), doc["refused-mac"]);

  auto mac = paired_mac(secret, transcript);
  auto digest = desktop_proof_digest(transcript);
  ASSERT_TRUE(mac && digest);
  EXPECT_EQ(hex(*mac), doc["paired-mac"]);
  EXPECT_EQ(hex(*digest), doc["desktop-proof-digest"]);
  EXPECT_EQ(member(doc["paired"], "mac"), base64::encode_standard(*mac));
  EXPECT_TRUE(testing::verifies_with_jwk(jwk, *digest, *base64::decode_standard(member(doc["paired"], "proof"))))
      << "the example's proof is a signature of the desktop proof digest by the desktop key";

  // The code signs afresh here, so its proof need not equal the document's. The macs are compared
  // as text, and each proof is verified with the public key.
  auto paired = paired_outcome(secret, transcript, *key);
  ASSERT_TRUE(paired) << paired.error().message;
  EXPECT_EQ(member(*paired, "mac"), member(doc["paired"], "mac"));
  EXPECT_TRUE(testing::verifies_with_jwk(jwk, *digest, *base64::decode_standard(member(*paired, "proof"))));
  // Comparing up to the end of the text also shows that type is the last member.
  EXPECT_EQ(paired->substr(paired->find(",\"type\"")), ",\"type\":\"paired\"}");
}

}  // namespace
}  // namespace tavolet::pair
