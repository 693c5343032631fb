// The module in-process against the real tavolet-service and the fake phone: one token
// per paired phone, its objects and attributes, and signatures the phone makes that
// verify with the paired certificate.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "loaded_module.hpp"
#include "phone_keys.hpp"
#include "service_with_phone.hpp"
#include "tests/support/certificates.hpp"

namespace tavolet {
namespace {

using namespace std::chrono_literals;
using testing::bool_bytes;
using testing::LoadedModule;
using testing::trimmed;
using testing::ulong_bytes;

// 33 bytes of UTF-8 whose 32nd and 33rd bytes are one character: the token label stops
// before it (and its space is padding).
const std::string long_name = "Zoë Ångström-Kowalczyk Sign é";

// Starts the service with three phones and initializes the module against it for each test. The
// members are destroyed in reverse order, so the module goes away while the service object still
// exists.
class PhoneTokens : public ::testing::Test {
 protected:
  void SetUp() override {
    // The port is fixed, so a service already listening there would answer in place of the one
    // under test.
    ASSERT_FALSE(testing::wait_for_port(9001, 0ms)) << "127.0.0.1:9001 is already taken";
    phone_der = service.certificate(long_name);
    rsa_der = testing::make_certificate({.key = "RSA-2048", .common_name = "Old card"});
    // The order matters: the first test matches slots to phones by position. The three entries
    // cover an EC certificate, bytes that do not parse as a certificate, and a certificate whose
    // key is not EC.
    ASSERT_TRUE(service.start({{"phone-1", phone_der}, {"not-a-cert", {48, 3, 2, 1, 0}}, {"rsa-phone", rsa_der}}));
    ASSERT_EQ(module->C_Initialize(nullptr), CKR_OK);
  }

  // Finds a slot by its token label with the padding removed, and returns the first match. An
  // unknown label throws, which fails the calling test instead of handing it a slot id that means
  // nothing.
  CK_SLOT_ID slot_of(const std::string& label) {
    for (auto id : module.slots(true)) {
      CK_TOKEN_INFO info;
      if (module->C_GetTokenInfo(id, &info) == CKR_OK && trimmed(info.label, 32) == label) return id;
    }
    throw std::runtime_error("no token " + label);
  }

  testing::ServiceWithPhone service;
  std::vector<uint8_t> phone_der, rsa_der;
  LoadedModule module;
};

// Slots are expected in the order of devices.json. An EC certificate gives three objects, an RSA
// one gives only the certificate, and unreadable bytes give an empty token that is still present.
// That last token takes its label from the device id, since there is no common name to read.
TEST_F(PhoneTokens, EachPairedPhoneIsAPresentTokenWithItsNameSerialAndFlags) {
  auto present = module.slots(true);
  ASSERT_EQ(present.size(), 3u);
  struct Case {
    std::string label;
    std::size_t objects;
  };
  // The label is cut before the character that would cross 32 bytes.
  const Case cases[] = {{"Zoë Ångström-Kowalczyk Sign", 3}, {"not-a-cert", 0}, {"Old card", 1}};
  // A set drops duplicates, so a final size of 3 proves that the serial numbers differ between the
  // phones.
  std::set<std::string> serials;
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(cases[i].label);
    CK_SLOT_INFO slot;
    ASSERT_EQ(module->C_GetSlotInfo(present[i], &slot), CKR_OK);
    EXPECT_EQ(slot.flags, CKF_REMOVABLE_DEVICE | CKF_TOKEN_PRESENT);
    CK_TOKEN_INFO info;
    ASSERT_EQ(module->C_GetTokenInfo(present[i], &info), CKR_OK);
    EXPECT_EQ(trimmed(info.label, 32), cases[i].label);
    EXPECT_EQ(trimmed(info.manufacturerID, 32), "Tavolet");
    EXPECT_EQ(trimmed(info.model, 16), "Phone");
    auto serial = trimmed(info.serialNumber, 16);
    // The serial number fills its whole 16-byte field, so trimming has no padding to remove.
    EXPECT_EQ(serial.size(), 16u);
    serials.insert(serial);
    EXPECT_EQ(info.flags, CKF_TOKEN_INITIALIZED | CKF_WRITE_PROTECTED);
    auto session = module.open_session(present[i]);
    EXPECT_EQ(module.find(session).size(), cases[i].objects);
  }
  EXPECT_EQ(serials.size(), 3u);
  // Slot ids stay: the same list again.
  EXPECT_EQ(module.slots(false), present);
}

TEST_F(PhoneTokens, TheThreeObjectsCarryTheCertificateAndItsKey) {
  auto session = module.open_session(slot_of("Zoë Ångström-Kowalczyk Sign"));
  auto expected = testing::expected_parts(phone_der);
  // Expects exactly one object of the class. When there is none it returns the invalid handle, so
  // the later comparisons fail with a message instead of reading past an empty vector.
  auto find_one = [&](CK_OBJECT_CLASS cls) {
    auto found = module.find(session, {{CKA_CLASS, &cls, sizeof cls}});
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? CK_INVALID_HANDLE : found[0];
  };
  auto certificate = find_one(CKO_CERTIFICATE);
  auto public_key = find_one(CKO_PUBLIC_KEY);
  auto private_key = find_one(CKO_PRIVATE_KEY);
  // CKA_LABEL has no fixed width, so it holds the full 33-byte name, while the token label ends
  // after "Sign" at 30 bytes.
  const std::vector<uint8_t> label(long_name.begin(), long_name.end());
  auto id = module.attribute(session, certificate, CKA_ID);
  // The searches below dereference this value, so the test has to stop here if it is absent. It
  // must also be non-empty, because it is what ties the certificate to its two keys.
  ASSERT_TRUE(id && !id->empty());

  struct Case {
    CK_OBJECT_HANDLE object;
    CK_ATTRIBUTE_TYPE type;
    std::vector<uint8_t> value;
  };
  const Case cases[] = {
      {certificate, CKA_CERTIFICATE_TYPE, ulong_bytes(CKC_X_509)},
      {certificate, CKA_VALUE, phone_der},
      {certificate, CKA_SUBJECT, expected.subject},
      {certificate, CKA_ISSUER, expected.issuer},
      {certificate, CKA_SERIAL_NUMBER, expected.serial},
      {certificate, CKA_TOKEN, bool_bytes(true)},
      {certificate, CKA_PRIVATE, bool_bytes(false)},
      {certificate, CKA_TRUSTED, bool_bytes(false)},
      {certificate, CKA_CERTIFICATE_CATEGORY, ulong_bytes(1)},
      {public_key, CKA_KEY_TYPE, ulong_bytes(CKK_EC)},
      {public_key, CKA_EC_PARAMS, expected.ec_params},
      {public_key, CKA_EC_POINT, expected.ec_point},
      {public_key, CKA_VERIFY, bool_bytes(true)},
      {private_key, CKA_KEY_TYPE, ulong_bytes(CKK_EC)},
      {private_key, CKA_EC_PARAMS, expected.ec_params},
      {private_key, CKA_SIGN, bool_bytes(true)},
      {private_key, CKA_PRIVATE, bool_bytes(false)},
      {private_key, CKA_SENSITIVE, bool_bytes(true)},
      {private_key, CKA_NEVER_EXTRACTABLE, bool_bytes(true)},
      {private_key, CKA_EXTRACTABLE, bool_bytes(false)},
      {private_key, CKA_ALWAYS_AUTHENTICATE, bool_bytes(false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("object " + std::to_string(c.object) + " attribute " + std::to_string(c.type));
    EXPECT_EQ(module.attribute(session, c.object, c.type), c.value);
  }
  for (auto object : {certificate, public_key, private_key}) {
    EXPECT_EQ(module.attribute(session, object, CKA_ID), id);
    EXPECT_EQ(module.attribute(session, object, CKA_LABEL), label);
  }
  auto mechanisms = module.attribute(session, private_key, CKA_ALLOWED_MECHANISMS);
  ASSERT_TRUE(mechanisms);
  // The attribute is an array of mechanism types and its length is in bytes, so four allowed
  // mechanisms make four times the size of one entry.
  EXPECT_EQ(mechanisms->size(), 4 * sizeof(CK_MECHANISM_TYPE));

  // Attributes an object does not have, or keeps secret; the others in the same call are filled.
  CK_BYTE point[200];
  CK_BBOOL sign = CK_FALSE;
  CK_BYTE value[10];
  CK_ATTRIBUTE asked[] = {{CKA_EC_POINT, point, sizeof point}, {CKA_SIGN, &sign, sizeof sign}, {CKA_VALUE, value, 10}};
  // One return code has to cover two different failures: the private key has no CKA_EC_POINT, and
  // its CKA_VALUE is secret. The secret one decides the code although it comes last in the
  // template. Callers therefore have to look at each ulValueLen to learn which attributes were
  // filled.
  EXPECT_EQ(module->C_GetAttributeValue(session, private_key, asked, 3), CKR_ATTRIBUTE_SENSITIVE);
  EXPECT_EQ(asked[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(asked[1].ulValueLen, 1u);
  EXPECT_EQ(sign, CK_TRUE);
  EXPECT_EQ(asked[2].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  CK_ATTRIBUTE missing{CKA_MODULUS, nullptr, 0};
  // With a single absent attribute the code is the type error, and the length is still set to the
  // unavailable marker even though no buffer was passed.
  EXPECT_EQ(module->C_GetAttributeValue(session, certificate, &missing, 1), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(missing.ulValueLen, CK_UNAVAILABLE_INFORMATION);
  CK_BYTE small[4];
  CK_ATTRIBUTE too_small{CKA_VALUE, small, sizeof small};
  EXPECT_EQ(module->C_GetAttributeValue(session, certificate, &too_small, 1), CKR_BUFFER_TOO_SMALL);

  // Templates over any of these attributes.
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_KEY_TYPE ec = CKK_EC;
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  // The expected handles are compared as a vector, so their order counts too: certificate, public
  // key, private key.
  struct Search {
    std::vector<CK_ATTRIBUTE> match;
    std::vector<CK_OBJECT_HANDLE> found;
  };
  const Search searches[] = {
      {{}, {certificate, public_key, private_key}},
      {{{CKA_ID, id->data(), id->size()}}, {certificate, public_key, private_key}},
      {{{CKA_KEY_TYPE, &ec, sizeof ec}}, {public_key, private_key}},
      {{{CKA_SIGN, &yes, sizeof yes}}, {private_key}},
      {{{CKA_CLASS, &cls, sizeof cls}, {CKA_SIGN, &no, sizeof no}}, {}},
      {{{CKA_LABEL, const_cast<uint8_t*>(label.data()), label.size()}, {CKA_TOKEN, &yes, sizeof yes}},
       {certificate, public_key, private_key}},
      {{{CKA_LABEL, const_cast<uint8_t*>(label.data()), label.size() - 1}}, {}},
      {{{CKA_VALUE, phone_der.data(), phone_der.size()}}, {certificate}},
      {{{CKA_MODULUS, &yes, sizeof yes}}, {}},
  };
  // Some searches guard against loose matching. A label one byte short must not match as a prefix,
  // two conditions must both hold, and an attribute that none of the objects has gives no result
  // rather than being ignored. Searching by CKA_VALUE finds the certificate alone.
  for (std::size_t i = 0; i < std::size(searches); ++i) {
    SCOPED_TRACE("search " + std::to_string(i));
    EXPECT_EQ(module.find(session, searches[i].match), searches[i].found);
  }
}

TEST_F(PhoneTokens, ACertificateWithoutAnECKeyGivesTheCertificateAlone) {
  auto session = module.open_session(slot_of("Old card"));
  auto objects = module.find(session);
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(module.attribute(session, objects[0], CKA_VALUE), rsa_der);
  // Starts at a non-zero value so that the 0 expected below has to be written by the module.
  CK_ULONG count = 9;
  EXPECT_EQ(module->C_GetMechanismList(slot_of("Old card"), nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 0u);
}

// Three sessions sign at once (the phone link scans for 10 s per signature): a digest
// with CKM_ECDSA, data with CKM_ECDSA_SHA256 in one call and in three parts.
TEST_F(PhoneTokens, SignaturesFromThePhoneVerifyWithThePairedCertificate) {
  auto slot = slot_of("Zoë Ångström-Kowalczyk Sign");
  const std::vector<uint8_t> data{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'};
  // Serves both as the input for CKM_ECDSA and as the reference for all three signatures:
  // CKM_ECDSA_SHA256 hashes the same text itself, and the parts "hello", an empty one and " world"
  // join to that text.
  const auto digest = testing::sha(256, data);
  struct Case {
    std::string name;
    CK_MECHANISM_TYPE mechanism;
    std::vector<std::vector<uint8_t>> parts;
    bool multi_part;
  };
  const std::vector<Case> cases = {
      {"CKM_ECDSA", CKM_ECDSA, {digest}, false},
      {"CKM_ECDSA_SHA256", CKM_ECDSA_SHA256, {data}, false},
      {"CKM_ECDSA_SHA256 in parts", CKM_ECDSA_SHA256, {{data.begin(), data.begin() + 5}, {}, {data.begin() + 5, data.end()}}, true},
  };
  // Sized before the threads start, so each thread writes to its own element and the vector never
  // reallocates under them.
  std::vector<testing::Signed> results(cases.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each case has its own session because a session holds one signing operation at a time.
    // Sessions and keys are obtained on the main thread, while threads started earlier may already
    // be signing.
    auto session = module.open_session(slot);
    auto key = module.private_key(session);
    // The index, session and key are copied because they end with the loop iteration, while the
    // cases and results outlive the threads and can be taken by reference.
    threads.emplace_back([&, i, session, key] {
      results[i] = testing::sign(module.functions(), session, key, cases[i].mechanism, cases[i].parts, cases[i].multi_part);
    });
  }
  // All threads are joined before the first assertion, since an early return with a joinable
  // thread would terminate the program.
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_EQ(results[i].rv, CKR_OK) << service.log();
    // A raw ECDSA signature on P-256 is r followed by s, 32 bytes each.
    EXPECT_EQ(results[i].signature.size(), 64u);
    EXPECT_TRUE(testing::verify_raw_signature(phone_der, digest, results[i].signature));
  }
  // One write per signature shows that none was skipped or sent twice, even though the three ran
  // together.
  EXPECT_EQ(fake::calls(service.bluez().records(), "WriteValue").size(), 3u);
}

// A null buffer asks for the signature size and a short one is refused with the size needed.
// Neither ends the operation begun by C_SignInit, so one init serves both calls, and the user is
// not asked to sign for a mere length.
TEST_F(PhoneTokens, TheSizeQueryAndAShortBufferDoNotReachThePhone) {
  auto session = module.open_session(slot_of("Zoë Ångström-Kowalczyk Sign"));
  auto key = module.private_key(session);
  CK_MECHANISM m{CKM_ECDSA_SHA256, nullptr, 0};
  ASSERT_EQ(module->C_SignInit(session, &m, key), CKR_OK);
  CK_BYTE data[] = "document";
  CK_ULONG length = 0;
  ASSERT_EQ(module->C_Sign(session, data, sizeof data, nullptr, &length), CKR_OK);
  EXPECT_EQ(length, 64u);
  CK_BYTE short_buffer[10];
  // The length is both input and output: it has to be set to the 10 bytes available before the
  // call, and comes back as the 64 required.
  length = sizeof short_buffer;
  ASSERT_EQ(module->C_Sign(session, data, sizeof data, short_buffer, &length), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 64u);
  // The operation is still active: a second C_SignInit is refused.
  EXPECT_EQ(module->C_SignInit(session, &m, key), CKR_OPERATION_ACTIVE);
  EXPECT_TRUE(fake::calls(service.bluez().records(), "WriteValue").empty());
  // Checks the service's side as well: the request must not even get as far as the service's
  // signHash log entry.
  EXPECT_EQ(service.log().find("signHash"), std::string::npos) << service.log();
}

// The session and key handles are taken while the phone is present and kept through both losses,
// first of the service and then of the pairing.
TEST_F(PhoneTokens, TheBridgeGoneOrThePhoneUnpairedEndsSigningAsDeviceRemoved) {
  auto slot = slot_of("Zoë Ångström-Kowalczyk Sign");
  auto session = module.open_session(slot);
  auto key = module.private_key(session);
  const std::vector<uint8_t> digest(32, 7);

  service.stop();
  EXPECT_EQ(testing::sign(module.functions(), session, key, CKM_ECDSA, {digest}).rv, CKR_DEVICE_REMOVED);
  EXPECT_TRUE(module.slots(true).empty());
  CK_SLOT_INFO info;
  // The slot outlives its token: its id remains valid and only the token-present flag is gone.
  ASSERT_EQ(module->C_GetSlotInfo(slot, &info), CKR_OK);
  EXPECT_EQ(info.flags, CKF_REMOVABLE_DEVICE);
  CK_TOKEN_INFO token;
  EXPECT_EQ(module->C_GetTokenInfo(slot, &token), CKR_TOKEN_NOT_PRESENT);

  ASSERT_TRUE(service.start({{"rsa-phone", rsa_der}}));  // phone-1 unpaired since
  // The service is listening again, but this session belongs to a phone missing from the new list,
  // so it must not sign with the phone that remains.
  EXPECT_EQ(testing::sign(module.functions(), session, key, CKM_ECDSA, {digest}).rv, CKR_DEVICE_REMOVED);
  auto present = module.slots(true);
  ASSERT_EQ(present.size(), 1u);
  CK_TOKEN_INFO remaining;
  ASSERT_EQ(module->C_GetTokenInfo(present[0], &remaining), CKR_OK);
  EXPECT_EQ(trimmed(remaining.label, 32), "Old card");
  EXPECT_TRUE(fake::calls(service.bluez().records(), "WriteValue").empty());
}

// Does not use the fixture, because the module has to be initialized before there is a service to
// ask.
TEST(PhoneTokenLater, AProgramThatLoadedTheModuleFirstSeesThePhoneOnceTheBridgeListsIt) {
  ASSERT_FALSE(testing::wait_for_port(9001, 0ms)) << "127.0.0.1:9001 is already taken";
  LoadedModule module;
  ASSERT_EQ(module->C_Initialize(nullptr), CKR_OK);
  // Before the bridge runs: one slot, no token.
  auto all = module.slots(false);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(module.slots(true).empty());
  CK_SESSION_HANDLE session;
  EXPECT_EQ(module->C_OpenSession(all[0], CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_TOKEN_NOT_PRESENT);

  testing::ServiceWithPhone service;
  // An empty list still starts the service, which separates a service without phones from no
  // service at all.
  ASSERT_TRUE(service.start({}));
  EXPECT_TRUE(module.slots(true).empty());  // no phone paired yet
  // start() replaces the running process. Both certificates are for the fake phone's one key and
  // differ in common name, so the two tokens are told apart by their pairing and not by their key.
  ASSERT_TRUE(service.start({{"phone-1", service.certificate("Zoë")}, {"phone-2", service.certificate("Ana")}}));
  ASSERT_TRUE(testing::eventually([&] { return module.slots(true).size() == 2; }));
  // Two slots and not three: the first phone filled the slot that had been empty, and just the
  // second needed a new one.
  EXPECT_EQ(module.slots(false).size(), 2u);
  CK_SLOT_INFO info;
  ASSERT_EQ(module->C_GetSlotInfo(all[0], &info), CKR_OK);  // the first phone came into the slot already seen
  EXPECT_EQ(info.flags, CKF_REMOVABLE_DEVICE | CKF_TOKEN_PRESENT);
  // Opens the session through the slot id obtained before the service ran, the same id that gave
  // CKR_TOKEN_NOT_PRESENT above.
  session = module.open_session(all[0]);
  EXPECT_EQ(module.find(session).size(), 3u);
}

}  // namespace
}  // namespace tavolet
