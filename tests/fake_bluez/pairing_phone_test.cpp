// The fake daemon's pairing phone against the desktop's pairing core: the two are
// written apart from the protocol, so each checks the other. The code and the
// request as the phone reads them, the wait signal, the replies as the desktop judges
// them, and the outcomes as the phone checks them.
#include "pairing_phone.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include <openssl/evp.h>

#include "core/pair/code.hpp"
#include "core/pair/desktop_key.hpp"
#include "core/pair/outcome.hpp"
#include "core/pair/reply_check.hpp"
#include "core/pair/request.hpp"
#include "core/pair/wait_signal.hpp"
#include "tests/support/temp_home.hpp"

namespace fake_bluez {
namespace {

namespace pair = tavolet::pair;

// Fixed, so the codes, requests and macs built from it differ between runs only through the
// desktop key, which is loaded or created in a temporary home.
const pair::Secret secret{0x9c, 0x1f, 0x5b, 0x27, 0xe3, 0xa0, 0x4d, 0x68, 0xb2, 0xc5, 0xf0, 0x17, 0x3e, 0x8a, 0x4d, 0x91};
// Its standard Base64 is spelled out in the request test, so a change here needs the same change
// there; otherwise the text to replace is not found.
const pair::Nonce nonce{0x5e, 0x0b, 0x7a, 0x2c, 0xd4, 0x91, 0x8f, 0x36, 0xa1, 0xc7, 0xe8, 0x04, 0x5b, 0x2d, 0x9f, 0x63};
// The ë takes two bytes in UTF-8, C3 AB, so the name passes through the code's percent-decoding
// and the request's JSON as more than plain ASCII.
const std::string pc_name = "Zoë's laptop";

// Member order matters: members are initialized in declaration order, so the key needs home first,
// and code and exchange need the key. Home is also destroyed last.
struct Desktop {
  tavolet::testing::TempHome home;
  pair::DesktopKey key = *pair::DesktopKey::load_or_create(home.path());
  pair::PairingCode code = *pair::make_code(secret, key.jwk(), pc_name);
  // Keeps the request text together with the very values it was made from; the wait signal and the
  // replies are judged against this exchange, so the two must agree.
  pair::Exchange exchange{*pair::pair_request(secret, key.jwk(), nonce, pc_name), secret, nonce, pc_name, key.jwk()};
};

// Built on the first call and shared by the whole run. The code's k is a hash of this key's JWK,
// so a fresh Desktop for each call could pair a request with a code made for another key.
const Desktop& desktop() {
  static const Desktop made;
  return made;
}

// std::get throws if the phone refused the code, so a test that needs a good one stops there
// instead of going on with nothing.
PairCode scanned() { return std::get<PairCode>(read_pair_code(desktop().code.text)); }
// The request is checked against the code scanned from the same desktop(), as its desktopKey must
// hash to that code's k.
PairRequest checked() { return std::get<PairRequest>(check_pair_request(desktop().exchange.request, scanned())); }

// Owns the generated key and frees it at the end of the scope. The tests declare it before the
// phones that use it, so it is destroyed after them.
struct Key {
  EVP_PKEY* key;
  explicit Key(const char* curve) : key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve)) {}
  ~Key() { EVP_PKEY_free(key); }
};

// A successful read has no fault text, so it is mapped to a plain string; one table can then hold
// accepted and refused cases and compare both the same way.
std::string fault(const std::variant<PairCode, std::string>& read) {
  return std::holds_alternative<std::string>(read) ? std::get<std::string>(read) : "";
}
std::string fault(const std::variant<PairRequest, std::string>& read) {
  return std::holds_alternative<std::string>(read) ? std::get<std::string>(read) : "";
}

TEST(FakePairingPhone, ReadsTheDesktopsCodeAndRefusesEveryMalformedOne) {
  const auto code = scanned();
  EXPECT_EQ(code.secret, Bytes(secret.begin(), secret.end()));
  EXPECT_EQ(code.pc_name, pc_name);
  // Both sides derive the tag from the secret on their own, so equality shows that the phone would
  // recognize this desktop's advertisement.
  EXPECT_EQ(advert_tag(code.secret), Bytes(desktop().code.tag.begin(), desktop().code.tag.end()));

  // s is the base64url of secret above. k is a fixed value unrelated to desktop()'s key, which is
  // enough here because reading a code checks only k's form, not what it hashes.
  const std::string s = "s=nB9bJ-OgTWiyxfAXPopNkQ", k = "k=Gc-3tswkwwexbh0FYuuxpg";
  const auto with = [](const std::string& query) { return "tavolet://pair?" + query; };
  struct Case {
    std::string text, fault;
  };
  // Each refused case breaks one rule, so the expected text shows which check fired. 16 bytes are
  // 128 bits and 22 characters carry 132, so the last character has four spare bits that must be
  // zero: Q is 010000 and passes, R is 010001 and does not. A name the phone does not know is
  // accepted once, like later, but not twice, like z. %C3 alone is a well-formed escape but starts
  // a two-byte UTF-8 sequence that never ends.
  const Case cases[] = {
      {with("v=2&" + s + "&" + k + "&n=Zo%C3%AB"), ""},
      {"TAVOLET://pair?v=2&" + s + "&" + k + "&n=x", ""},
      {with("v=2&" + s + "&" + k + "&n=a+b&later=1"), ""},
      {with("v=2&" + s + "&" + k + "&n="), ""},
      {"tavolet://PAIR?v=2&" + s + "&" + k + "&n=x", "not a tavolet://pair? code"},
      {" " + with("v=2&" + s + "&" + k + "&n=x"), "not a tavolet://pair? code"},
      {with("v=1&" + s + "&" + k + "&n=x"), "version 1: update the app"},
      {with("v=2&" + s + "&" + k + "&n=x&"), "an empty part"},
      {with("v=2&&" + s + "&" + k + "&n=x"), "an empty part"},
      {with("v=2&" + s + "&" + k + "&n=x&flag"), "a part without =: flag"},
      {with("v=2&" + s + "&" + k + "&n=x&v=2"), "v given twice"},
      {with("v=2&" + s + "&" + k + "&n=x&z=1&z=2"), "z given twice"},
      {with("v=2&" + s + "&" + k + "&n=100%"), "a malformed % escape in n"},
      {with("v=2&" + s + "&" + k + "&n=%zz"), "a malformed % escape in n"},
      {with("v=2&" + k + "&n=x"), "s is missing"},
      {with("v=2&" + s + "&n=x"), "k is missing"},
      {with("v=2&" + s + "&" + k), "n is missing"},
      {with(s + "&" + k + "&n=x"), "v is missing"},
      {with("v=2&s=nB9bJ-OgTWiyxfAXPopNkR&" + k + "&n=x"), "s is not 22 canonical base64url characters"},
      {with("v=2&s=nB9bJ-OgTWiyxfAXPopNkQ==&" + k + "&n=x"), "s is not 22 canonical base64url characters"},
      {with("v=2&s=nB9bJ+OgTWiyxfAXPopNkQ&" + k + "&n=x"), "s is not 22 canonical base64url characters"},
      {with("v=2&" + s + "&k=Gc-3tswkwwexbh0FYuuxp&n=x"), "k is not 22 canonical base64url characters"},
      {with("v=2&" + s + "%20&" + k + "&n=x"), "s is not 22 canonical base64url characters"},
      {with("v=2&" + s + "&" + k + "&n=%C3"), "n is not UTF-8"},
  };
  // EXPECT lets the loop go on after a mismatch, and the printed text tells which code caused it.
  for (const auto& c : cases) EXPECT_EQ(fault(read_pair_code(c.text)), c.fault) << c.text;
}

TEST(FakePairingPhone, AcceptsTheDesktopsRequestAndRefusesEveryAlteredOne) {
  const auto& request = desktop().exchange.request;
  const auto values = checked();
  EXPECT_EQ(values.desktop_key, desktop().key.jwk());
  EXPECT_EQ(values.nonce, Bytes(nonce.begin(), nonce.end()));
  EXPECT_EQ(values.pc_name, pc_name);

  // Changes the first occurrence only. If from is not in the request, find gives npos and replace
  // throws std::out_of_range, so a change in the request's layout stops the test instead of
  // quietly checking an unaltered request.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = request;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // This request and the next are valid in themselves and differ from the desktop's in one input
  // each. Their macs are therefore well formed, and only the comparison can reject them once they
  // are put into the original.
  const auto other_nonce_request = *pair::pair_request(secret, desktop().key.jwk(), pair::Nonce{1}, pc_name);
  const auto other_secret_request = *pair::pair_request(pair::Secret{1}, desktop().key.jwk(), nonce, pc_name);
  // 52 characters cover the whole member: 6 for the name with its quotes and colon, 2 for the
  // value's quotes, and 44 for the Base64 of a 32-byte HMAC.
  const auto mac_of = [](const std::string& text) { return text.substr(text.find("\"mac\":"), 52); };
  struct Case {
    const char* what;
    std::string request, fault;
  };
  // Many edits would also upset the mac, so the expected texts pin the order of the checks: a
  // wrong nonce length or pcName is reported before the mac is compared. The added member x leaves
  // the mac matching, so the mac covers the values and not the raw text. The JWK is JSON inside a
  // JSON string, hence the escaped quotes in the search for its x. Dropping the last four
  // characters of the nonce leaves 20, which decode to 15 bytes.
  const Case cases[] = {
      {"the desktop's", request, ""},
      {"another member of another type", replaced("\"type\"", "\"x\":[1,{\"a\":null},-2.5e3],\"type\""), ""},
      {"bytes after the object", request + '\0' + "relay-1", "not one compact JSON object"},
      {"white space", replaced(",\"type\"", ", \"type\""), "not one compact JSON object"},
      {"longer than 1,024 bytes", replaced("\"type\"", "\"x\":\"" + std::string(800, 'x') + "\",\"type\""),
       "longer than 1,024 bytes"},
      {"a member twice", replaced("\"type\"", "\"nonce\":\"AAAAAAAAAAAAAAAAAAAAAA==\",\"type\""), "member nonce twice"},
      {"no mac", replaced(mac_of(request) + ",", ""), "mac is missing"},
      {"a mac that is not a string", replaced(mac_of(request), "\"mac\":1"), "mac is not a string"},
      {"another type", replaced("\"type\":\"pair\"", "\"type\":\"qes\""), "type qes"},
      {"another key", replaced(R"(\"x\":\")", R"(\"x\":\"A)"), "desktopKey is not the code's k"},
      {"a nonce of 15 bytes", replaced("Xgt6LNSRjzahx+gEWy2fYw==", "Xgt6LNSRjzahx+gEWy2f"),
       "nonce is not 16 bytes of standard Base64"},
      {"another computer name", replaced("Zoë's laptop", "Zoe's laptop"), "pcName is not the code's n"},
      {"the mac of another nonce", replaced(mac_of(request), mac_of(other_nonce_request)), "mac does not match"},
      {"a mac under another secret", replaced(mac_of(request), mac_of(other_secret_request)), "mac does not match"},
  };
  for (const auto& c : cases) EXPECT_EQ(fault(check_pair_request(c.request, scanned())), c.fault) << c.what;
}

TEST(FakePairingPhone, ItsWaitSignalIsValidOnlyWithItsMac) {
  const auto code = scanned();
  const auto request = checked();
  EXPECT_EQ(pair::read_wait_signal(desktop().exchange, PairingPhone::wait_signal(code, request, {})),
            pair::WaitSignal::valid);
  // Only the key of the mac differs here, so the desktop must still recognize the message as a
  // wait signal and report it as forged.
  EXPECT_EQ(pair::read_wait_signal(desktop().exchange, PairingPhone::wait_signal(code, request, {.bad_wait_mac = true})),
            pair::WaitSignal::forged);
}

// The desktop's judgement has two levels. A reply whose mac fails is an error, as nothing ties it
// to this code; a reply whose mac holds gives a value: Accepted, Refused or Declined.
TEST(FakePairingPhone, ItsRepliesAreJudgedAsTheirFaultsSay) {
  Key p256("P-256"), koblitz("secp256k1");
  const PairingPhone phone(p256.key, "Fake Phone", "fake-phone-1");
  // Uses the same device id as the first phone, so the curve of the certificate's key is what gets
  // its reply refused.
  const PairingPhone other_curve(koblitz.key, "Koblitz", "fake-phone-1");
  const auto code = scanned();
  const auto request = checked();
  const auto& exchange = desktop().exchange;

  auto accepted = pair::judge_reply(exchange, phone.reply(code, request, {}).text);
  ASSERT_TRUE(accepted) << accepted.error().message;
  ASSERT_TRUE(std::holds_alternative<pair::Accepted>(*accepted));
  EXPECT_EQ(std::get<pair::Accepted>(*accepted).phone.certificate_der, phone.certificate());
  // A second reply to the same request must give the same transcript as the first, so T cannot
  // depend on anything that changes from one call to the next.
  const auto sent = phone.reply(code, request, {});
  EXPECT_EQ(Bytes(std::get<pair::Accepted>(*accepted).transcript.begin(), std::get<pair::Accepted>(*accepted).transcript.end()),
            *sent.transcript);

  auto bad_mac = pair::judge_reply(exchange, phone.reply(code, request, {.bad_reply_mac = true}).text);
  ASSERT_FALSE(bad_mac);
  EXPECT_EQ(bad_mac.error().message, "The phone's reply was not made for this code");

  // Both replies carry a correct mac, so they get past the error level and come back as Refused,
  // each with its own reason.
  for (const auto& [what, text, message] :
       {std::tuple{"bad proof", phone.reply(code, request, {.bad_proof = true}).text,
                   std::string("The phone's proof of its key does not verify")},
        std::tuple{"other curve", other_curve.reply(code, request, {}).text,
                   std::string("The phone's certificate cannot be used: its key is on the curve 1.3.132.0.10, not on "
                               "P-256, P-384 or P-521")}}) {
    auto refused = pair::judge_reply(exchange, text);
    ASSERT_TRUE(refused && std::holds_alternative<pair::Refused>(*refused)) << what;
    EXPECT_EQ(std::get<pair::Refused>(*refused).message, message);
  }

  auto declined = pair::judge_reply(exchange, PairingPhone::declined(code, request, "Declined on the phone", {}).text);
  ASSERT_TRUE(declined && std::holds_alternative<pair::Declined>(*declined));
  EXPECT_EQ(std::get<pair::Declined>(*declined).text, "Declined on the phone");
  // A declined reply is authenticated too: with the wrong mac it ends in the same error as a
  // forged acceptance and is not taken for the user's refusal.
  auto forged = pair::judge_reply(
      exchange, PairingPhone::declined(code, request, "Declined on the phone", {.bad_declined_mac = true}).text);
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().message, "The phone's reply was not made for this code");
}

TEST(FakePairingPhone, ChecksTheDesktopsOutcomes) {
  Key p256("P-256");
  const PairingPhone phone(p256.key, "Fake Phone", "fake-phone-1");
  const auto code = scanned();
  const auto request = checked();
  const auto sent = phone.reply(code, request, {});
  // The phone keeps T as a byte vector while the desktop's outcome functions take a fixed-size
  // Digest, so it is copied over. The transcript is present because this reply carries a
  // certificate.
  pair::Digest t{};
  std::copy(sent.transcript->begin(), sent.transcript->end(), t.begin());
  // A separate home makes load_or_create produce a second desktop key instead of loading the
  // first.
  tavolet::testing::TempHome other_home;
  const auto other_key = *pair::DesktopKey::load_or_create(other_home.path());
  const auto paired = *pair::paired_outcome(secret, t, desktop().key);
  pair::Digest other_t = t;
  // One flipped bit is enough to make another transcript, which shows that the outcome's mac is
  // bound to the exact T.
  other_t[0] ^= 1;

  struct Case {
    const char* what;
    std::string outcome;
    // Held per case because an outcome is judged against what was sent: the same paired text is
    // good after the accepting reply and bad after a declined one, which has no transcript.
    SentReply sent;
    std::string verdict;
  };
  // The outcome signed by another desktop key has a valid mac, since the secret and T are right,
  // so only the proof exposes it. The last case cuts the closing brace and appends a second type
  // member with the same value: repetition alone is refused, even without a conflict.
  const Case cases[] = {
      {"paired", paired, sent, "paired ok"},
      {"refused", *pair::refused_outcome(secret, t, "The phone paired before was kept"), sent,
       "refused ok: The phone paired before was kept"},
      {"paired, signed by another desktop key", *pair::paired_outcome(secret, t, other_key), sent,
       "bad: the paired outcome's proof does not verify with desktopKey"},
      {"paired for another transcript", *pair::paired_outcome(secret, other_t, desktop().key), sent,
       "bad: the paired outcome's mac does not match"},
      {"paired under another secret", *pair::paired_outcome(pair::Secret{1}, t, desktop().key), sent,
       "bad: the paired outcome's mac does not match"},
      {"refused for another transcript", *pair::refused_outcome(secret, other_t, "No"), sent,
       "bad: the refused outcome's mac does not match"},
      {"paired after a declined reply", paired, PairingPhone::declined(code, request, "No", {}),
       "bad: an outcome after a declined reply"},
      {"a member twice", paired.substr(0, paired.size() - 1) + ",\"type\":\"paired\"}", sent, "bad: member type twice"},
  };
  for (const auto& c : cases) EXPECT_EQ(PairingPhone::check_outcome(c.outcome, code, request, c.sent), c.verdict) << c.what;
  // Requests and outcomes arrive at the same characteristic, so the type member has to tell them
  // apart: paired is an outcome, pair is a request.
  EXPECT_TRUE(is_outcome(paired));
  EXPECT_FALSE(is_outcome(desktop().exchange.request));
}

}  // namespace
}  // namespace fake_bluez
