// The module against a fake bridge: the answers the real service gives only in rare
// cases (a refused SAD, a failure, an unreadable or odd signature, no answer at all),
// and two sessions signing at once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "core/json/json.hpp"
#include "core/util/base64.hpp"
#include "fake_bridge.hpp"
#include "loaded_module.hpp"
#include "phone_keys.hpp"
#include "tests/support/child_process.hpp"

namespace tavolet {
namespace {

using namespace std::chrono_literals;
using testing::BridgeReply;
using testing::BridgeRequest;
using testing::LoadedModule;

// The module is declared after the bridge, the key and the certificate, so it is destroyed before
// them: C_Finalize runs while the bridge still listens, and the bridge's handler, which reads key
// and der through `this`, goes before they do.
class FakeBridgeSigning : public ::testing::Test {
 protected:
  // The module reaches its bridge on this fixed port, so whatever already listened there would
  // receive the requests and the fake could not bind. A failed assertion here keeps the test body
  // from running.
  void SetUp() override { ASSERT_FALSE(testing::wait_for_port(9001, 0ms)) << "127.0.0.1:9001 is already taken"; }

  // A bridge with one phone whose signHash answers come from `sign_hash`.
  void start(std::function<BridgeReply(const BridgeRequest&)> sign_hash, const std::string& curve = "P-256") {
    // The key and certificate are made before the bridge starts, because its handler reads them
    // from the bridge's threads without a lock.
    key = testing::make_ec_key(curve);
    der = testing::certificate_for(key.get(), "Fake phone");
    // `sign_hash` is captured by value, since the handler outlives this call. The bridge is
    // listening before C_Initialize, so the module finds a paired phone from its first query on.
    bridge.emplace([this, sign_hash](const BridgeRequest& r) -> BridgeReply {
      if (r.target == "/csc/v2/credentials/list") return testing::list_reply("phone-1");
      if (r.target == "/csc/v2/credentials/info") return testing::info_reply(der);
      if (r.target == "/csc/v2/credentials/authorize") return testing::authorize_reply();
      if (r.target == "/csc/v2/signatures/signHash") return sign_hash(r);
      return {404, ""};
    });
    ASSERT_EQ(module->C_Initialize(nullptr), CKR_OK);
    auto slots = module.slots(true);
    ASSERT_EQ(slots.size(), 1u);
    session = module.open_session(slots[0]);
    key_handle = module.private_key(session);
  }

  // Does the phone's part: takes the hash out of the request, signs it with the fixture's key and
  // sends the DER signature as Base64. The module has to turn that into r||s, which is what the
  // tests verify.
  BridgeReply signed_by_phone(const BridgeRequest& r) {
    return testing::signatures_reply(base64::encode_standard(testing::sign_digest(key.get(), testing::requested_hash(r.body))));
  }

  // Counts over a copy of the target list, so the number is that of the moment of the call and
  // grows over the whole test.
  std::size_t count(const std::string& target) const {
    auto targets = bridge->targets();
    return static_cast<std::size_t>(std::count(targets.begin(), targets.end(), target));
  }

  // CKM_ECDSA signs its input as it is, without hashing. The bytes, all 1, therefore stand for the
  // digest itself, and the tests verify against the same vector of ones.
  testing::Signed sign_digest(std::size_t length = 32) {
    return testing::sign(module.functions(), session, key_handle, CKM_ECDSA, {std::vector<uint8_t>(length, 1)});
  }

  testing::Key key;
  std::vector<uint8_t> der;
  std::optional<testing::FakeBridge> bridge;
  LoadedModule module;
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE key_handle = 0;
};

TEST_F(FakeBridgeSigning, ARefusedSADIsAskedForOnceMoreThenTheSignatureFailsAsDeviceError) {
  // The refusal is permanent, so the counts below show where the retry stops: two authorizations
  // and two signHash requests, not an endless loop.
  start([](const BridgeRequest&) { return BridgeReply{401, ""}; });
  EXPECT_EQ(sign_digest().rv, CKR_DEVICE_ERROR);
  EXPECT_EQ(count("/csc/v2/credentials/authorize"), 2u);
  EXPECT_EQ(count("/csc/v2/signatures/signHash"), 2u);
}

TEST_F(FakeBridgeSigning, ASADRefusedOnceIsReplacedAndTheSignatureMade) {
  int calls = 0;
  // The first signHash is refused and the second signed, so success depends on the module sending
  // the same hash again after a new authorization.
  start([&](const BridgeRequest& r) { return ++calls == 1 ? BridgeReply{401, ""} : signed_by_phone(r); });
  auto result = sign_digest();
  ASSERT_EQ(result.rv, CKR_OK);
  EXPECT_TRUE(testing::verify_raw_signature(der, std::vector<uint8_t>(32, 1), result.signature));
  EXPECT_EQ(count("/csc/v2/credentials/authorize"), 2u);
}

// Each answer and what C_Sign returns; the phone is asked exactly once.
TEST_F(FakeBridgeSigning, EachBridgeAnswerGivesItsReturnValue) {
  BridgeReply answer;
  // `answer` is captured by reference, so one bridge and one session serve the whole table. This
  // also shows that a failed signature leaves the session able to start the next one.
  start([&](const BridgeRequest&) { return answer; });
  struct Case {
    std::string name;
    BridgeReply reply;
    CK_RV rv;
  };
  // The first four cases turn on the HTTP status alone; the others arrive with status 200 and fail
  // on their content. The 63 bytes cannot be two halves of equal length, and they do not start
  // with 0x30, the tag of a DER SEQUENCE.
  const std::vector<Case> cases = {
      {"phone unpaired since", {404, ""}, CKR_DEVICE_REMOVED},
      {"refused on the phone", {403, ""}, CKR_FUNCTION_REJECTED},
      {"phone not found", {503, ""}, CKR_TOKEN_NOT_PRESENT},
      {"bridge failure", {500, ""}, CKR_DEVICE_ERROR},
      {"reply not JSON", {200, "signed, see you"}, CKR_DEVICE_ERROR},
      {"no signatures member", {200, R"({"signature":"MAA="})"}, CKR_DEVICE_ERROR},
      {"signature not Base64", testing::signatures_reply("*not base64*"), CKR_DEVICE_ERROR},
      {"signature neither DER nor r||s", testing::signatures_reply(base64::encode_standard(std::vector<uint8_t>(63, 5))),
       CKR_DEVICE_ERROR},
      {"DER with an r too large for P-256",
       testing::signatures_reply(base64::encode_standard([] {
         // Well-formed DER whose numbers do not fit: 0x26 is 38 bytes of content, made of r (2 +
         // 33 bytes) and s (3 bytes, value 1). r is 0x01 followed by 32 bytes of 0x11, so it needs
         // 33 bytes where P-256 has room for 32.
         std::vector<uint8_t> der{0x30, 0x26, 0x02, 0x21, 0x01};
         der.resize(der.size() + 32, 0x11);
         der.insert(der.end(), {0x02, 0x01, 0x01});
         return der;
       }())),
       CKR_DEVICE_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer = c.reply;
    // The count carries over from the earlier cases, so each case is measured against its own
    // starting point. Exactly one more means that no failure in the table leads to a second
    // request.
    auto before = count("/csc/v2/signatures/signHash");
    EXPECT_EQ(sign_digest().rv, c.rv);
    EXPECT_EQ(count("/csc/v2/signatures/signHash"), before + 1);
  }
}

TEST_F(FakeBridgeSigning, RawRAndSOfTheCurvesSizeAreReturnedAsTheyAre) {
  std::vector<uint8_t> raw(64);
  // The bytes run from 1 to 64, all different, so swapped halves or a shifted byte would show.
  // They are no real signature of the digest: CKR_OK here means that the module passes on a
  // signature of the right size without verifying it.
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i + 1);
  start([&](const BridgeRequest&) { return testing::signatures_reply(base64::encode_standard(raw)); });
  auto result = sign_digest();
  ASSERT_EQ(result.rv, CKR_OK);
  EXPECT_EQ(result.signature, raw);
}

// Digest lengths of CKM_ECDSA and the SHA-2 algorithm the bridge is told; a P-521 key
// gives 132-byte signatures whose r and s are padded to 66 bytes.
TEST_F(FakeBridgeSigning, TheDigestLengthNamesTheHashAlgorithm) {
  std::vector<std::string> algorithms;
  start(
      [&](const BridgeRequest& r) {
        auto value = json::parse_value(r.body);
        algorithms.push_back(value->find("hashAlgo")->string);
        return signed_by_phone(r);
      },
      "P-521");
  // The digest lengths are 224, 256, 384 and 512 bits. The last number of the identifier does not
  // follow that order: SHA-224 ends in 4, while SHA-256, SHA-384 and SHA-512 end in 1, 2 and 3.
  const std::pair<std::size_t, std::string> cases[] = {{28, "2.16.840.1.101.3.4.2.4"},
                                                       {32, "2.16.840.1.101.3.4.2.1"},
                                                       {48, "2.16.840.1.101.3.4.2.2"},
                                                       {64, "2.16.840.1.101.3.4.2.3"}};
  for (const auto& [length, oid] : cases) {
    SCOPED_TRACE(length);
    auto result = sign_digest(length);
    ASSERT_EQ(result.rv, CKR_OK);
    EXPECT_EQ(result.signature.size(), 132u);
    EXPECT_TRUE(testing::verify_raw_signature(der, std::vector<uint8_t>(length, 1), result.signature));
    EXPECT_EQ(algorithms.back(), oid);
  }
  // Twenty bytes match no SHA-2 length. The list still holding four entries proves that the module
  // refused the digest itself, before any signHash request.
  EXPECT_EQ(sign_digest(20).rv, CKR_DATA_LEN_RANGE);
  EXPECT_EQ(algorithms.size(), 4u);
}

TEST_F(FakeBridgeSigning, ABridgeThatNeverAnswersMeetsTheTimeLimit) {
  ::setenv("TAVOLET_PKCS11_SIGN_LIMIT", "1", 1);
  // The variable is set only while start() runs, so the module must take the limit during its
  // setup; by the time of the signature below it is gone again.
  start([](const BridgeRequest&) { return BridgeReply{.status = 200, .body = {}, .never = true}; });
  ::unsetenv("TAVOLET_PKCS11_SIGN_LIMIT");
  EXPECT_EQ(sign_digest().rv, CKR_DEVICE_ERROR);
}

// The bridge answers neither signHash until both have arrived: only sessions that sign
// in parallel get their signatures (one at a time, the first would wait in vain).
TEST_F(FakeBridgeSigning, TwoSessionsSignAtOnce) {
  start([&](const BridgeRequest& r) {
    // Each request waits on its own thread for the other one. If the second never comes, the wait
    // gives false and the 500 makes the signature fail instead of leaving the test hanging.
    if (!bridge->wait_for_requests("/csc/v2/signatures/signHash", 2)) return BridgeReply{500, ""};
    return signed_by_phone(r);
  });
  // The second session uses the key handle found through the first, as object handles belong to
  // the application and not to one session.
  auto second = module.open_session(module.slots(true)[0]);
  testing::Signed results[2];
  std::thread other([&] {
    // This mechanism hashes in the module, so the signature is checked against the SHA-384 of
    // "ab", while the other session's is checked against the bare digest. Mixed-up replies would
    // fail both checks.
    results[1] = testing::sign(module.functions(), second, key_handle, CKM_ECDSA_SHA384, {{'a', 'b'}});
  });
  results[0] = sign_digest();
  // Joined before the assertions: one that fails returns from the test, and destroying a thread
  // that is still joinable ends the process. The join also makes results[1] ready to read.
  other.join();
  ASSERT_EQ(results[0].rv, CKR_OK);
  ASSERT_EQ(results[1].rv, CKR_OK);
  EXPECT_TRUE(testing::verify_raw_signature(der, std::vector<uint8_t>(32, 1), results[0].signature));
  EXPECT_TRUE(testing::verify_raw_signature(der, testing::sha(384, std::vector<uint8_t>{'a', 'b'}), results[1].signature));
}

}  // namespace
}  // namespace tavolet
