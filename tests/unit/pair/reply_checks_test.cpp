// A phone's reply, from its notified pieces to the record in devices.json: one row per
// check, each failure leaving devices.json byte for byte as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/pair/record.hpp"
#include "core/pair/reply_pieces.hpp"
#include "core/pair/request.hpp"
#include "core/pair/transcript.hpp"
#include "core/store/device_addition.hpp"
#include "core/store/device_file.hpp"
#include "core/util/base64.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/run_to_end.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/unit/pair/phone_double.hpp"

namespace tavolet::pair {
namespace {

namespace fs = std::filesystem;
using Notifications = std::vector<std::vector<uint8_t>>;
using testing::cut;
using testing::piece;
using testing::PhoneDouble;
using testing::ReplyMembers;
using testing::reply_text;

constexpr int64_t now = 1767225600;
const std::string jwk = R"({"crv":"P-256","kty":"EC","x":"x","y":"y"})";
const std::string pc_name = "desk";
const Secret secret{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const Secret other_secret{16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

// What a row can build its notifications from.
struct Phones {
  testing::TempHome scratch;
  PhoneDouble p256 = PhoneDouble::example();
  PhoneDouble other_p256 = PhoneDouble::make("P-256", "Other", scratch.path());
  PhoneDouble p384 = PhoneDouble::make("P-384", "Phone 384", scratch.path());
  PhoneDouble p521 = PhoneDouble::make("P-521", "Phone 521", scratch.path());
  PhoneDouble rsa = PhoneDouble::make("RSA-2048", "RSA phone", scratch.path());
  PhoneDouble k256 = PhoneDouble::make("secp256k1", "Koblitz phone", scratch.path());
};

struct Context {
  const Phones& phones;
  std::string request;

  ReplyMembers good(const PhoneDouble& phone, std::string_view device_id = "phone-2") const {
    return testing::good_reply(phone, request, secret, device_id);
  }
  ReplyMembers good() const { return good(phones.p256); }
  // mac and proof made right for any certificate bytes, signed by `signer`.
  ReplyMembers made_for(std::span<const uint8_t> certificate, const PhoneDouble& signer) const {
    auto transcript = *transcript_digest(request, "phone-2", certificate);
    return {.certificate = base64::encode_standard(certificate), .device_id = "phone-2",
            .mac = base64::encode_standard(*reply_mac(secret, transcript)),
            .proof = base64::encode_standard(signer.sign(transcript))};
  }
  static Notifications whole(const ReplyMembers& members) { return {piece(0, 1, reply_text(members))}; }
  static Notifications whole(std::string_view text) { return {piece(0, 1, text)}; }
};

struct Row {
  const char* what;
  std::function<Notifications(const Context&)> notifications;
  // "": paired; "incomplete": the reply never became whole; else the message.
  std::string outcome;
  std::string device_id = "phone-2";
  PhoneDouble Phones::*phone = &Phones::p256;  // whose certificate a paired row records
};

std::vector<Row> rows() {
  using C = const Context&;
  return {
      // The pieces.
      {"one piece", [](C c) { return c.whole(c.good()); }, ""},
      {"pieces out of order",
       [](C c) {
         auto pieces = cut(reply_text(c.good()), 6);
         return Notifications{pieces[1], pieces[0], pieces[4], pieces[3], pieces[2], pieces[5]};
       },
       ""},
      {"a piece repeated with the same bytes",
       [](C c) {
         auto pieces = cut(reply_text(c.good()), 3);
         return Notifications{pieces[1], pieces[0], pieces[1], pieces[2]};
       },
       ""},
      {"empty pieces among the others",
       [](C c) {
         std::string text = reply_text(c.good());
         return Notifications{piece(2, 4, ""), piece(1, 4, text.substr(0, 100)), piece(0, 4, ""),
                              piece(3, 4, text.substr(100))};
       },
       ""},
      {"a reply of exactly 65,536 bytes",
       [](C c) {
         std::string text = reply_text(c.good());
         text.resize(65536, ' ');
         return cut(text, 400);
       },
       ""},
      {"a missing piece",
       [](C c) {
         auto pieces = cut(reply_text(c.good()), 4);
         return Notifications{pieces[0], pieces[1], pieces[3]};
       },
       "incomplete"},
      {"no reply", [](C) { return Notifications{}; }, "incomplete"},
      {"a second count",
       [](C c) {
         std::string text = reply_text(c.good());
         return Notifications{piece(0, 3, text.substr(0, 10)), piece(1, 4, text.substr(10, 10))};
       },
       "The phone's reply is not valid: its pieces disagree on their number (3, then 4)"},
      {"a clashing repeat",
       [](C c) {
         auto pieces = cut(reply_text(c.good()), 3);
         auto changed = pieces[1];
         changed.back() ^= 1;
         return Notifications{pieces[1], pieces[0], changed, pieces[2]};
       },
       "The phone's reply is not valid: piece 1 came twice with other bytes"},
      {"an index at the count", [](C c) { return Notifications{cut(reply_text(c.good()), 3)[0], piece(3, 3, "x")}; },
       "The phone's reply is not valid: piece 3 is beyond its count of 3"},
      {"a count of zero", [](C) { return Notifications{piece(0, 0, "{}")}; },
       "The phone's reply is not valid: piece 0 is beyond its count of 0"},
      {"a piece shorter than its header", [](C) { return Notifications{{0, 0, 1}}; },
       "The phone's reply is not valid: a piece is shorter than its 4-byte header"},
      {"a reply of 65,537 bytes",
       [](C c) {
         std::string text = reply_text(c.good());
         text.resize(65537, ' ');
         return cut(text, 400);
       },
       "The phone's reply is not valid: it is longer than 65,536 bytes"},
      // The JSON text.
      {"an empty reply", [](C) { return Notifications{piece(0, 1, "")}; }, "The phone's reply is not valid: it is empty"},
      {"not JSON", [](C c) { return c.whole("pair me"); }, "The phone's reply is not valid: it is not a JSON object"},
      {"broken JSON", [](C c) { return c.whole(R"({"type":"pair",})"); },
       "The phone's reply is not valid: trailing comma at line 1 column 16"},
      {"not UTF-8", [](C c) { return c.whole("{\"error\":\"\xC3\",\"type\":\"pair\"}"); },
       "The phone's reply is not valid: it is not UTF-8 text"},
      {"an array", [](C c) { return c.whole(R"(["pair"])"); }, "The phone's reply is not valid: it is not a JSON object"},
      {"text after the object", [](C c) { return c.whole(reply_text(c.good()) + "{}"); },
       "The phone's reply is not valid: trailing characters at line 1 column"},
      {"a member twice",
       [](C c) {
         auto members = c.good();
         members.raw_members = R"("deviceId":"phone-3")";
         return c.whole(members);
       },
       "The phone's reply is not valid: duplicate field `deviceId`"},
      {"a member that is not a string",
       [](C c) {
         auto members = c.good();
         members.device_id.reset();
         members.raw_members = R"("deviceId":2)";
         return c.whole(members);
       },
       "The phone's reply is not valid: deviceId: invalid type: integer `2`, expected a string"},
      {"another type",
       [](C c) {
         auto members = c.good();
         members.type = "qes";
         return c.whole(members);
       },
       "The phone's reply is not valid: its type is not \"pair\""},
      {"no type",
       [](C c) {
         auto members = c.good();
         members.type.reset();
         return c.whole(members);
       },
       "The phone's reply is not valid: missing field `type`"},
      // A declined pairing.
      {"declined", [](C c) { return c.whole(ReplyMembers{.error = "Not now"}); }, "The phone declined: Not now"},
      {"declined with control and reordering characters",
       [](C c) { return c.whole(ReplyMembers{.error = "No\n\x1b[31m \xE2\x80\xAE" "evil\xC2\x85"}); },
       "The phone declined: No\\u{000A}\\u{001B}[31m \\u{202E}evil\\u{0085}"},
      {"declined without a reason", [](C c) { return c.whole(ReplyMembers{.error = "\t"}); },
       "The phone declined: no reason given"},
      {"declined with another type", [](C c) { return c.whole(ReplyMembers{.error = "No", .type = "qes"}); },
       "The phone's reply is not valid: its type is not \"pair\""},
      // deviceId.
      {"no deviceId",
       [](C c) {
         auto members = c.good();
         members.device_id.reset();
         return c.whole(members);
       },
       "The phone's reply is not valid: deviceId is missing"},
      {"an empty deviceId", [](C c) { return c.whole(c.good(c.phones.p256, "")); },
       "The phone's reply is not valid: deviceId is empty"},
      {"a deviceId of 128 bytes", [](C c) { return c.whole(c.good(c.phones.p256, std::string(63, 'a') + "\xC3\xA9" + std::string(63, 'b'))); },
       "", std::string(63, 'a') + "\xC3\xA9" + std::string(63, 'b')},
      {"a deviceId of 129 bytes", [](C c) { return c.whole(c.good(c.phones.p256, std::string(127, 'a') + "\xC3\xA9")); },
       "The phone's reply is not valid: deviceId is longer than 128 bytes"},
      {"a deviceId with a control character", [](C c) { return c.whole(c.good(c.phones.p256, "phone\a")); },
       "The phone's reply is not valid: deviceId holds a control character"},
      {"a deviceId with a C1 control character", [](C c) { return c.whole(c.good(c.phones.p256, "phone\xC2\x85")); },
       "The phone's reply is not valid: deviceId holds a control character"},
      // The Base64 members.
      {"no certificate",
       [](C c) {
         auto members = c.good();
         members.certificate.reset();
         return c.whole(members);
       },
       "The phone's reply is not valid: certificate is missing"},
      {"a certificate in base64url",
       [](C c) {
         auto members = c.good();
         members.certificate = base64::encode_url(c.phones.p256.certificate());
         return c.whole(members);
       },
       "The phone's reply is not valid: certificate is not standard Base64"},
      {"no mac",
       [](C c) {
         auto members = c.good();
         members.mac.reset();
         return c.whole(members);
       },
       "The phone's reply is not valid: mac is missing"},
      {"a mac without padding",
       [](C c) {
         auto members = c.good();
         members.mac->pop_back();
         return c.whole(members);
       },
       "The phone's reply is not valid: mac is not standard Base64"},
      {"no proof",
       [](C c) {
         auto members = c.good();
         members.proof.reset();
         return c.whole(members);
       },
       "The phone's reply is not valid: proof is missing"},
      {"a proof that is not Base64",
       [](C c) {
         auto members = c.good();
         members.proof = "not base64!";
         return c.whole(members);
       },
       "The phone's reply is not valid: proof is not standard Base64"},
      // The mac.
      {"a mac under another code's secret",
       [](C c) { return c.whole(testing::good_reply(c.phones.p256, c.request, other_secret, "phone-2")); },
       "The phone's reply was not made for this code"},
      {"a mac over another request",
       [](C c) {
         const std::array<uint8_t, 16> nonce{9};
         return c.whole(testing::good_reply(c.phones.p256, pair_request(jwk, nonce, pc_name), secret, "phone-2"));
       },
       "The phone's reply was not made for this code"},
      {"a mac made for another deviceId",
       [](C c) {
         auto members = c.good();
         members.device_id = "phone-3";
         return c.whole(members);
       },
       "The phone's reply was not made for this code"},
      {"a mac of 16 bytes",
       [](C c) {
         auto members = c.good();
         auto mac = *base64::decode_standard(*members.mac);
         mac.resize(16);
         members.mac = base64::encode_standard(mac);
         return c.whole(members);
       },
       "The phone's reply was not made for this code"},
      // The certificate.
      {"bytes that are not a certificate", [](C c) { return c.whole(c.made_for(testing::bytes_of("not DER"), c.phones.p256)); },
       "The phone's certificate cannot be used: it is not one DER X.509 certificate"},
      {"two certificates",
       [](C c) {
         auto two = c.phones.p256.certificate();
         two.insert(two.end(), c.phones.p384.certificate().begin(), c.phones.p384.certificate().end());
         return c.whole(c.made_for(two, c.phones.p256));
       },
       "The phone's certificate cannot be used: it is not one DER X.509 certificate"},
      {"an RSA certificate", [](C c) { return c.whole(c.good(c.phones.rsa)); },
       "The phone's certificate cannot be used: its key is not an EC key"},
      {"a certificate on secp256k1", [](C c) { return c.whole(c.good(c.phones.k256)); },
       "The phone's certificate cannot be used: its key is on the curve 1.3.132.0.10, not on P-256, P-384 or P-521"},
      // The proof.
      {"a proof by another key",
       [](C c) { return c.whole(c.made_for(c.phones.p256.certificate(), c.phones.other_p256)); },
       "The phone's proof of its key does not verify"},
      {"a proof over the SHA-256 of T",
       [](C c) {
         auto members = c.good();
         auto transcript = *transcript_digest(c.request, "phone-2", c.phones.p256.certificate());
         auto hashed = *transcript_digest(std::string(transcript.begin(), transcript.end()), "", {});
         members.proof = base64::encode_standard(c.phones.p256.sign(hashed));
         return c.whole(members);
       },
       "The phone's proof of its key does not verify"},
      {"a proof as r and s",
       [](C c) {
         auto members = c.good();
         auto transcript = *transcript_digest(c.request, "phone-2", c.phones.p256.certificate());
         members.proof = base64::encode_standard(c.phones.p256.sign(transcript, true));
         return c.whole(members);
       },
       ""},
      {"a P-384 phone", [](C c) { return c.whole(c.good(c.phones.p384)); }, "", "phone-2", &Phones::p384},
      {"a P-521 phone, its proof as r and s",
       [](C c) {
         auto members = c.good(c.phones.p521);
         auto transcript = *transcript_digest(c.request, "phone-2", c.phones.p521.certificate());
         members.proof = base64::encode_standard(c.phones.p521.sign(transcript, true));
         return c.whole(members);
       },
       "", "phone-2", &Phones::p521},
  };
}

// The pieces handed over as the phone link would, then the whole reply recorded.
std::string drive(const Notifications& notifications, const Exchange& exchange, const fs::path& devices) {
  ReplyPieces pieces;
  for (const auto& notification : notifications) {
    auto whole = pieces.add(notification);
    if (!whole) return whole.error().message;
    if (*whole) {
      auto recorded = testing::run_to_end(record_reply(exchange, pieces.text(), devices, now));
      return recorded ? "" : recorded.error().message;
    }
  }
  return "incomplete";
}

class ReplyToRecord : public ::testing::Test {
 protected:
  static const Phones& phones() {
    static const Phones made;
    return made;
  }
  testing::TempHome home;
  fs::path devices = home.path() / "devices.json";
  const std::string original = testing::read_text(fs::path(TAVOLET_SOURCE_DIR) / "tests/unit/pair/fixtures/odd_devices.json");
  const std::array<uint8_t, 16> nonce{0x5e, 0x0b, 0x7a};
  const Exchange exchange{pair_request(jwk, nonce, pc_name), secret, pc_name, jwk};

  void reset() {
    fs::remove(devices);
    std::ofstream(devices, std::ios::binary) << original;
    fs::permissions(devices, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  }
  // Besides the lock file that changes of devices.json take, which stays.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(home.path()))
      if (entry.path().filename() != ".devices.json.lock") names.push_back(entry.path().filename().string());
    return names;
  }
};

TEST_F(ReplyToRecord, EachCheckRefusesWithItsMessageAndLeavesTheFileAsItWas) {
  const Context context{phones(), exchange.request};
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.what);
    reset();
    const std::string outcome = drive(row.notifications(context), exchange, devices);
    EXPECT_EQ(entries(), std::vector<std::string>{"devices.json"}) << "no temporary file left";
    EXPECT_EQ(fs::status(devices).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    if (!row.outcome.empty()) {
      EXPECT_TRUE(outcome.starts_with(row.outcome)) << outcome;
      EXPECT_EQ(testing::read_file(devices), original) << "devices.json changed";
      continue;
    }
    ASSERT_EQ(outcome, "");
    const std::string text = testing::read_file(devices);
    auto devices_now = parse_device_file(text);
    ASSERT_TRUE(devices_now) << devices_now.error().message;
    ASSERT_EQ(devices_now->size(), 3u);
    const PairedDevice& added = devices_now->back();
    EXPECT_EQ(added.device_id, row.device_id);
    EXPECT_EQ(added.pc_name, pc_name);
    EXPECT_EQ(added.windows_public_key_jwk, jwk);
    EXPECT_EQ(added.qes_cert_der, (phones().*row.phone).certificate());
    EXPECT_EQ(added.paired_at, now);
    EXPECT_FALSE(added.last_unlock_at);
    EXPECT_TRUE(text.starts_with(original.substr(0, original.rfind('}') + 1))) << "the other elements kept byte for byte";
    EXPECT_TRUE(text.ends_with("\n  ]   \n")) << text;
  }
}

TEST_F(ReplyToRecord, APhonePairedAgainReplacesItsEntryInPlace) {
  reset();
  const Context context{phones(), exchange.request};
  auto recorded =
      testing::run_to_end(record_reply(exchange, reply_text(context.good(phones().p384, "phone-1")), devices, now));
  ASSERT_TRUE(recorded) << recorded.error().message;
  EXPECT_EQ(recorded->addition, Addition::replaced);
  EXPECT_EQ(recorded->phone.common_name, "Phone 384");
  const std::string text = testing::read_file(devices);
  const std::size_t old_begin = original.find('{'), old_end = original.find("}},") + 2;
  EXPECT_EQ(text.substr(0, old_begin), original.substr(0, old_begin));
  EXPECT_EQ(text.substr(text.size() - (original.size() - old_end)), original.substr(old_end))
      << "the other element and the layout kept byte for byte";
  auto devices_now = parse_device_file(text);
  ASSERT_TRUE(devices_now) << devices_now.error().message;
  ASSERT_EQ(devices_now->size(), 2u);
  EXPECT_EQ(devices_now->front().device_id, "phone-1");
  EXPECT_EQ(devices_now->front().qes_cert_der, phones().p384.certificate());
  EXPECT_EQ(devices_now->front().pc_name, pc_name);
}

}  // namespace
}  // namespace tavolet::pair
