/*
 * Follows a token from issue to validation: a fresh nonce, an expiry 120 seconds after the clock's
 * reading and the MAC over both and the device go out as JSON in unpadded base64url, and validate
 * takes the text apart again. The fixture joins one manager to a fake clock and random source;
 * check() moves that clock, and later calls in the same test see the new time. Forged or rewritten
 * tokens are made by validating a good one and encoding its values anew. The closing tests use the
 * system environment and several threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>
#include <string>
#include <vector>

#include "core/sad/sad_manager.hpp"
#include "core/util/base64.hpp"
#include "tests/unit/sad/sad_test_support.hpp"

namespace tavolet {
namespace {

using testing::FakeSadEnvironment;

// The JSON literals below spell the matching expiry out as 1700000120, so they have to change
// together with this value.
constexpr uint64_t issued_at = 1'700'000'000;

std::vector<uint8_t> secret(uint8_t fill) { return std::vector<uint8_t>(32, fill); }

std::string decoded_json(std::string_view token) {
  auto bytes = base64::decode_url(token);
  // GoogleTest evaluates the streamed message only when the check fails, so error() is not called
  // on a successful result.
  EXPECT_TRUE(bytes) << bytes.error().message;
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

std::string encode_json(std::string_view json) {
  // The span views the characters as bytes without copying them; it is used only within this call,
  // while the caller's text is alive.
  return base64::encode_url(std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
}

std::string byte_list(const std::array<uint8_t, 32>& bytes, const char* separator = ",") {
  std::string out;
  // The parentheses matter: the separator, or nothing before the first number, is chosen first and
  // then joined to the number. Bytes 7, 0, 255 give "7,0,255".
  for (size_t i = 0; i < bytes.size(); ++i) out += (i ? separator : "") + std::to_string(bytes[i]);
  return out;
}

// GoogleTest builds a new fixture for each test, so a moved clock or a failing random source does
// not carry over into the next one.
class SadTokens : public ::testing::Test {
 protected:
  SadManager manager{secret(0x11)};
  FakeSadEnvironment env{issued_at};

  std::string issue(std::string_view device_id) {
    auto token = manager.issue(device_id, env);
    EXPECT_TRUE(token) << token.error().message;
    // A failed issue is reported above and yields an empty text, so the calling test runs on and
    // may report further failures that follow from it.
    return token.value_or("");
  }

  // Empty string when accepted, else the error message.
  std::string check(std::string_view token, std::string_view device_id, uint64_t now) {
    // The clock stays at this time after the call; a test that later uses env directly gets it.
    env.set_now(now);
    auto result = manager.validate(token, device_id, env);
    return result ? std::string() : result.error().message;
  }
};

TEST_F(SadTokens, TokenTextIsUnpaddedBase64UrlOfCompactJsonInFieldOrder) {
  // The identifier holds a quote, a backslash and a line feed, which JSON must escape, and a
  // two-byte UTF-8 letter, which has to pass through as it is.
  const std::string token = issue("phone-\"1\"\\\n\xc3\xa9");
  EXPECT_TRUE(std::regex_match(token, std::regex("[A-Za-z0-9_-]+")));

  const std::string json = decoded_json(token);
  // Thirty-one numbers with a comma and one without make the 32 bytes of each list. The accented
  // letter stands in an ordinary literal because a raw string would not turn \x into bytes.
  // regex_match covers the whole text, so a space, another field order or an extra field fails.
  const std::regex layout(
      R"(\{"nonce":\[((?:\d{1,3},){31}\d{1,3})\],"device_id":"phone-\\"1\\"\\\\\\n)"
      "\xc3\xa9"
      R"(","expires_at":1700000120,"hmac":\[((?:\d{1,3},){31}\d{1,3})\]\})");
  // The match keeps iterators into json, which must therefore be a named string that lives until
  // the last use of match.
  std::smatch match;
  ASSERT_TRUE(std::regex_match(json, match, layout)) << json;

  auto parsed = manager.validate(token, "phone-\"1\"\\\n\xc3\xa9", env);
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed->expires_at, issued_at + 120);
  EXPECT_EQ(match[1].str(), byte_list(parsed->nonce));
  EXPECT_EQ(match[2].str(), byte_list(parsed->hmac));
  EXPECT_EQ(parsed->hmac, manager.compute_mac(parsed->nonce, parsed->device_id, parsed->expires_at));
}

TEST_F(SadTokens, EachIssueDrawsAFreshNonce) {
  auto first = manager.validate(issue("phone-1"), "phone-1", env);
  auto second = manager.validate(issue("phone-1"), "phone-1", env);
  ASSERT_TRUE(first && second);
  // Two draws of 32 random bytes could be equal only by a chance too small to matter.
  EXPECT_NE(first->nonce, second->nonce);
}

TEST_F(SadTokens, ChecksDeviceThenExpiryThenMac) {
  const std::string token = issue("Phone-1");
  struct Case {
    const char* what;
    std::string device_id;
    uint64_t now;
    std::string expected;  // empty: accepted
  };
  // The expiry second itself still counts: 1700000120 is accepted, 1700000121 is not. The row with
  // both faults expects the device message, which fixes the order of the checks. The second row
  // shows that a token is not used up by being validated.
  const Case cases[] = {
      {"at issue", "Phone-1", issued_at, ""},
      {"again, same token", "Phone-1", issued_at, ""},
      {"in the second equal to expires_at", "Phone-1", issued_at + 120, ""},
      {"one second after expires_at", "Phone-1", issued_at + 121, "SAD token expired"},
      {"long after", "Phone-1", issued_at + 100000, "SAD token expired"},
      {"other device", "Phone-2", issued_at, "SAD device_id mismatch"},
      {"other device, expired", "Phone-2", issued_at + 121, "SAD device_id mismatch"},
      {"letter case differs", "phone-1", issued_at, "SAD device_id mismatch"},
      {"prefix of the id", "Phone-", issued_at, "SAD device_id mismatch"},
      {"trailing space", "Phone-1 ", issued_at, "SAD device_id mismatch"},
      {"empty id", "", issued_at, "SAD device_id mismatch"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(token, c.device_id, c.now), c.expected) << c.what;
}

TEST_F(SadTokens, ReserializedJsonWithSameValuesIsAccepted) {
  auto token = manager.validate(issue("phone-1"), "phone-1", env);
  ASSERT_TRUE(token);
  const std::string nonce = byte_list(token->nonce, " , ");
  const std::string hmac = byte_list(token->hmac);
  const std::string rewritten[] = {
      "{\"hmac\":[" + hmac + "],\"expires_at\":1700000120,\"device_id\":\"phone-1\",\"nonce\":[" + nonce + "]}",
      " {\n\t\"nonce\" : [ " + nonce + " ] ,\r\n \"device_id\" : \"phone-1\", \"expires_at\" : 1700000120 , \"hmac\":[" +
          hmac + "] }\n",
      "{\"nonce\":[" + nonce + "],\"device_id\":\"\\u0070hone-1\",\"expires_at\":1700000120,\"hmac\":[" + hmac +
          "],\"note\":\"ignored\"}",
      "[[" + nonce + "],\"phone-1\",1700000120,[" + hmac + "]]",
  };
  for (const auto& json : rewritten) EXPECT_EQ(check(encode_json(json), "phone-1", issued_at), "") << json;
}

TEST_F(SadTokens, AlteredFieldsFailTheMac) {
  auto token = manager.validate(issue("phone-1"), "phone-1", env);
  ASSERT_TRUE(token);
  // Changes a copy and encodes it again while leaving the MAC as issued, so the validated token
  // stays intact for the next case.
  auto altered = [&](auto change) {
    SadToken copy = *token;
    change(copy);
    return sad_token_text(copy);
  };
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      {"hmac byte changed", altered([](SadToken& t) { t.hmac[17] ^= 0x01; })},
      {"last hmac byte changed", altered([](SadToken& t) { t.hmac[31] ^= 0x80; })},
      {"expires_at raised", altered([](SadToken& t) { t.expires_at += 3600; })},
      {"nonce byte changed", altered([](SadToken& t) { t.nonce[0] ^= 0xFF; })},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.text, "phone-1", issued_at), "SAD HMAC invalid") << c.what;

  SadToken rebound = *token;
  // The identifier is changed in the token and in the request alike. The device check then passes,
  // and only the MAC can tell that the token was issued for phone-1.
  rebound.device_id = "phone-2";
  EXPECT_EQ(check(sad_token_text(rebound), "phone-2", issued_at), "SAD HMAC invalid");
}

TEST_F(SadTokens, TokensOfAnotherSecretAreRefused) {
  const std::string token = issue("phone-1");
  // Two of these secrets repeat the right byte and differ only in length, 31 and 33 against 32, so
  // the whole key must enter the MAC.
  for (auto other : {secret(0x12), std::vector<uint8_t>(31, 0x11), std::vector<uint8_t>(33, 0x11)}) {
    auto result = SadManager(other).validate(token, "phone-1", env);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "SAD HMAC invalid");
  }
  // A second manager with an equal secret accepts the token: validity hangs on the secret, not on
  // the object that issued it.
  EXPECT_TRUE(SadManager(secret(0x11)).validate(token, "phone-1", env));
}

TEST_F(SadTokens, OnlyUnpaddedUrlSafeTextDecodes) {
  // JSON text is ASCII, so "-" and "_" appear in the token only through bytes such as
  // '~' and '?' in the identifier; three in a row put one where it shows.
  const std::string device_id = "phone~~~???";
  const std::string token = issue(device_id);
  ASSERT_NE(token.find_first_of("-_"), std::string::npos) << token;
  auto bytes = base64::decode_url(token);
  ASSERT_TRUE(bytes);
  std::string standard = base64::encode_standard(*bytes);
  // When the standard text has no padding, find returns npos and substr keeps the whole text.
  std::string standard_unpadded = standard.substr(0, standard.find('='));

  for (const std::string& bad : {token + "=", token + "==", standard, standard_unpadded, token + " ",
                                 token.substr(0, token.size() - 1) + "*", std::string()}) {
    auto result = manager.validate(bad, device_id, env);
    EXPECT_FALSE(result) << bad;
  }
  EXPECT_EQ(check(token, device_id, issued_at), "");
}

TEST_F(SadTokens, MalformedTokenJsonIsRefused) {
  auto token = manager.validate(issue("phone-1"), "phone-1", env);
  ASSERT_TRUE(token);
  // With the numbers of a valid token, the object texts below are refused for the one fault each
  // carries and not for a wrong MAC.
  const std::string n = byte_list(token->nonce), h = byte_list(token->hmac);
  // The faults include a 33rd nonce number, 256 as a byte, a missing and a doubled field, a
  // fraction, and 18446744073709551616, which is one more than 64 bits hold. In the 256 row,
  // substr from the first comma drops the first number and keeps the other 31.
  const std::string bad[] = {
      "",
      "null",
      "{\"nonce\":[" + n + ",1],\"device_id\":\"phone-1\",\"expires_at\":1700000120,\"hmac\":[" + h + "]}",
      "{\"nonce\":[256" + n.substr(n.find(',')) + "],\"device_id\":\"phone-1\",\"expires_at\":1700000120,\"hmac\":[" + h + "]}",
      "{\"nonce\":[" + n + "],\"device_id\":\"phone-1\",\"expires_at\":1700000120}",
      "{\"nonce\":[" + n + "],\"device_id\":\"phone-1\",\"device_id\":\"phone-1\",\"expires_at\":1700000120,\"hmac\":[" + h + "]}",
      "{\"nonce\":[" + n + "],\"device_id\":\"phone-1\",\"expires_at\":-1,\"hmac\":[" + h + "]}",
      "{\"nonce\":[" + n + "],\"device_id\":\"phone-1\",\"expires_at\":1700000120.0,\"hmac\":[" + h + "]}",
      "{\"nonce\":[" + n + "],\"device_id\":\"phone-1\",\"expires_at\":18446744073709551616,\"hmac\":[" + h + "]}",
      "{\"nonce\":[" + n + "],\"device_id\":7,\"expires_at\":1700000120,\"hmac\":[" + h + "]}",
      "{\"nonce\":[" + n + "],\"device_id\":\"phone-1\",\"expires_at\":1700000120,\"hmac\":[" + h + "]} x",
  };
  for (const auto& json : bad) {
    std::string message = check(encode_json(json), "phone-1", issued_at);
    EXPECT_NE(message, "") << json;
    // The device, expiry and MAC refusals all start with "SAD ", so the absence of that text shows
    // that the token was refused while being read, before those checks.
    EXPECT_EQ(message.find("SAD "), std::string::npos) << json << " -> " << message;
  }
}

TEST_F(SadTokens, FailingRandomSourceIssuesNothing) {
  env.set_random_fails(true);
  auto token = manager.issue("phone-1", env);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message, "Random source failed");
}

TEST_F(SadTokens, ClockBeforeEpochIssuesAndAcceptsNothing) {
  // The token has to be issued before the clock is taken away, as issuing needs a reading too.
  const std::string token = issue("phone-1");
  env.set_clock_before_epoch();
  EXPECT_FALSE(manager.issue("phone-1", env));
  auto result = manager.validate(token, "phone-1", env);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "System clock reads before the Unix epoch");
}

TEST(SadTokensOnSystemClock, IssuedTokenExpiresOneHundredTwentySecondsFromNow) {
  SadManager manager(secret(0x33));
  // The clock may tick while the token is issued, so the expiry is held between two readings. If
  // they are 100 and 101, both 220 and 221 are right.
  const auto before = static_cast<uint64_t>(std::time(nullptr));
  auto token = manager.issue("phone-1");
  const auto after = static_cast<uint64_t>(std::time(nullptr));
  ASSERT_TRUE(token) << token.error().message;
  auto parsed = manager.validate(*token, "phone-1");
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_GE(parsed->expires_at, before + 120);
  EXPECT_LE(parsed->expires_at, after + 120);

  auto now = system_sad_environment().now();
  ASSERT_TRUE(now);
  EXPECT_LE(*now, static_cast<uint64_t>(std::time(nullptr)));
}

}  // namespace
}  // namespace tavolet

namespace tavolet {
namespace {

// Managers with different secrets, used from several threads at once, each keep
// to their own key.
TEST(SadTokensConcurrently, ManyThreadsAndManagersKeepTheirOwnKeys) {
  // Both managers are const and shared by all four threads, so issue and validate have to work
  // side by side on one object.
  const SadManager a(secret(0xA1)), b(secret(0xB2));
  std::atomic<int> faults{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it; the managers and the counter
    // are captured by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // The parity alternates the managers within a thread and sets neighbouring threads on
        // different ones: in round 0, thread 0 uses b and thread 1 uses a.
        const SadManager& mine = (i + t) % 2 ? a : b;
        const SadManager& other = (i + t) % 2 ? b : a;
        auto token = mine.issue("phone-" + std::to_string(t));
        if (!token || !mine.validate(*token, "phone-" + std::to_string(t)) ||
            other.validate(*token, "phone-" + std::to_string(t)))
          ++faults;
      }
    });
  }
  // The count is final only after every join; destroying a thread that was not joined would end
  // the program.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(faults.load(), 0);
}

}  // namespace
}  // namespace tavolet
