// What the module answers to wrong calls: bad arguments, unknown handles, the wrong
// session state, calls outside C_Initialize..C_Finalize, a forked child, and a host
// that finalizes from an exit handler. A fake bridge with one phone stands behind it.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fake_bridge.hpp"
#include "loaded_module.hpp"
#include "phone_keys.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_home.hpp"

namespace tavolet {
namespace {

using namespace std::chrono_literals;
using testing::BridgeReply;
using testing::BridgeRequest;
using testing::LoadedModule;

// Gives each test a bridge on port 9001 that offers one P-256 credential, phone-1. List and info
// requests succeed and every other target gets status 500, so a test here cannot obtain a
// signature.
class WrongCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    // A listener left on the port would answer in place of the fake one. A fatal failure in SetUp
    // also keeps the test body from running.
    ASSERT_FALSE(testing::wait_for_port(9001, 0ms)) << "127.0.0.1:9001 is already taken";
    key = testing::make_ec_key("P-256");
    der = testing::certificate_for(key.get(), "Fake phone");
    // Started only after der is filled, because the handler reads der from the bridge's connection
    // threads as soon as a request comes in.
    bridge.emplace([this](const BridgeRequest& r) -> BridgeReply {
      if (r.target == "/csc/v2/credentials/list") return testing::list_reply("phone-1");
      if (r.target == "/csc/v2/credentials/info") return testing::info_reply(der);
      return {500, ""};
    });
  }

  testing::Key key;
  std::vector<uint8_t> der;
  // Declared last so that it is destroyed first: its destructor joins the threads that may still
  // be reading der. It is optional because constructing it binds the port, which must wait for the
  // check in SetUp.
  std::optional<testing::FakeBridge> bridge;
};

// These callbacks lock nothing and leave the mutex handle unset. They serve as non-null pointers
// for the C_Initialize arguments.
CK_RV no_mutex(void**) { return CKR_OK; }
CK_RV mutex_op(void*) { return CKR_OK; }

// Walks one module through its whole life: not initialized, refused initializations, initialized,
// finalized, and initialized once more. Each step relies on the state the one before it left
// behind.
TEST_F(WrongCalls, InitializeArgumentsAndCallsOutsideInitializeAndFinalize) {
  LoadedModule module;
  auto* f = module.functions();
  CK_INFO info;
  CK_ULONG count = 0;
  CK_SESSION_HANDLE session;
  // Before C_Initialize.
  EXPECT_EQ(f->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(f->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
  // No slot has been listed yet, so slot 1 means nothing to the module. The expected answer shows
  // that the missing C_Initialize is reported ahead of a bad slot id.
  EXPECT_EQ(f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(f->C_CloseAllSessions(1), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);

  struct Case {
    std::string name;
    CK_C_INITIALIZE_ARGS args;
    CK_RV rv;
  };
  // Only its address matters, as a non-null pReserved for C_Initialize and later for C_Finalize.
  int reserved = 0;
  // The order matters: the refused cases come first and must leave the module uninitialized, or
  // the last one would get CKR_CRYPTOKI_ALREADY_INITIALIZED instead of CKR_OK. The args follow the
  // struct's order: create, destroy, lock and unlock callbacks, flags, pReserved. The second case
  // thus lacks only the destroy callback.
  const Case cases[] = {
      {"mutex callbacks without CKF_OS_LOCKING_OK", {no_mutex, mutex_op, mutex_op, mutex_op, 0, nullptr}, CKR_CANT_LOCK},
      {"only some callbacks", {no_mutex, nullptr, mutex_op, mutex_op, CKF_OS_LOCKING_OK, nullptr}, CKR_ARGUMENTS_BAD},
      {"pReserved set", {nullptr, nullptr, nullptr, nullptr, CKF_OS_LOCKING_OK, &reserved}, CKR_ARGUMENTS_BAD},
      {"callbacks and CKF_OS_LOCKING_OK", {no_mutex, mutex_op, mutex_op, mutex_op, CKF_OS_LOCKING_OK, nullptr}, CKR_OK},
  };
  // Copied because C_Initialize takes a pointer to non-const arguments and the table is const.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f->C_Initialize(&c.args), c.rv);
  }
  // The last case left the module initialized, so even a call without arguments is refused.
  EXPECT_EQ(f->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  EXPECT_EQ(f->C_GetInfo(&info), CKR_OK);
  EXPECT_EQ(info.cryptokiVersion.major, 2);
  EXPECT_EQ(info.cryptokiVersion.minor, 40);
  // A refused C_Finalize must change nothing; the correct call after it still finds an initialized
  // module and returns CKR_OK.
  EXPECT_EQ(f->C_Finalize(&reserved), CKR_ARGUMENTS_BAD);
  ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
  // After C_Finalize.
  EXPECT_EQ(f->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(f->C_Initialize(nullptr), CKR_OK);  // and again
}

// Runs a table of calls against one session of one module, then checks that none of them made the
// bridge see a signing request.
TEST_F(WrongCalls, NullPointersUnknownHandlesAndSessionStates) {
  LoadedModule module;
  auto* f = module.functions();
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  auto slot = module.slots(true).at(0);
  auto session = module.open_session(slot);
  // Hides the fixture's key of the same name: from here on, key is the module's object handle and
  // not the key pair behind the certificate.
  auto key = module.private_key(session);
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_ATTRIBUTE match{CKA_CLASS, &cls, sizeof cls};
  auto certificate = module.find(session, {match}).at(0);
  CK_MECHANISM ecdsa{CKM_ECDSA, nullptr, 0};
  CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
  // CKM_ECDSA takes no parameter, so a single byte of any value is enough to make the mechanism
  // invalid.
  CK_BYTE parameter = 1;
  CK_MECHANISM with_parameter{CKM_ECDSA, &parameter, 1};
  CK_SESSION_HANDLE other;
  CK_ULONG count = 0;
  CK_BYTE buffer[200];
  CK_OBJECT_HANDLE objects[4];
  CK_SLOT_INFO slot_info;
  CK_TOKEN_INFO token_info;
  CK_SESSION_INFO session_info;
  CK_MECHANISM_INFO mechanism_info;
  // Only one session is open, so a handle 100 above it belongs to none.
  const CK_SESSION_HANDLE unknown = session + 100;

  struct Case {
    std::string name;
    // Deferred so that each call runs in table order inside the loop, under its own trace name,
    // and can set count just before it is used.
    std::function<CK_RV()> call;
    CK_RV rv;
  };
  // The rows form a script and can't be reordered freely, since many depend on the operation state
  // left by earlier ones. A refused C_FindObjectsInit starts no search, so the next one succeeds,
  // and the one after that finds it active. C_FindObjects with a null count leaves the search open
  // for C_FindObjectsFinal. C_Sign differs: a null length or null data ends the operation, so
  // C_SignInit is needed again before the next C_Sign. The 20-byte digest is refused although the
  // session and key are good. The session is closed last because nearly all rows use it.
  const std::vector<Case> cases = {
      {"C_GetFunctionList(NULL)", [&] { return f->C_GetFunctionList(nullptr); }, CKR_ARGUMENTS_BAD},
      {"C_GetInfo(NULL)", [&] { return f->C_GetInfo(nullptr); }, CKR_ARGUMENTS_BAD},
      {"C_GetSlotList count NULL", [&] { return f->C_GetSlotList(CK_FALSE, nullptr, nullptr); }, CKR_ARGUMENTS_BAD},
      {"C_GetSlotList short", [&] { count = 0; CK_SLOT_ID s; return f->C_GetSlotList(CK_FALSE, &s, &count); }, CKR_BUFFER_TOO_SMALL},
      {"C_GetSlotInfo unknown slot", [&] { return f->C_GetSlotInfo(77, &slot_info); }, CKR_SLOT_ID_INVALID},
      {"C_GetSlotInfo(NULL)", [&] { return f->C_GetSlotInfo(slot, nullptr); }, CKR_ARGUMENTS_BAD},
      {"C_GetTokenInfo unknown slot", [&] { return f->C_GetTokenInfo(77, &token_info); }, CKR_SLOT_ID_INVALID},
      {"C_GetMechanismInfo RSA", [&] { return f->C_GetMechanismInfo(slot, CKM_RSA_PKCS, &mechanism_info); }, CKR_MECHANISM_INVALID},
      {"C_GetMechanismList short", [&] { count = 1; CK_MECHANISM_TYPE m; return f->C_GetMechanismList(slot, &m, &count); }, CKR_BUFFER_TOO_SMALL},
      {"C_OpenSession unknown slot", [&] { return f->C_OpenSession(77, CKF_SERIAL_SESSION, nullptr, nullptr, &other); }, CKR_SLOT_ID_INVALID},
      {"C_OpenSession not serial", [&] { return f->C_OpenSession(slot, 0, nullptr, nullptr, &other); }, CKR_SESSION_PARALLEL_NOT_SUPPORTED},
      {"C_OpenSession read-write", [&] { return f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &other); }, CKR_TOKEN_WRITE_PROTECTED},
      {"C_OpenSession handle NULL", [&] { return f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr); }, CKR_ARGUMENTS_BAD},
      {"C_CloseSession unknown", [&] { return f->C_CloseSession(unknown); }, CKR_SESSION_HANDLE_INVALID},
      {"C_CloseAllSessions unknown slot", [&] { return f->C_CloseAllSessions(77); }, CKR_SLOT_ID_INVALID},
      {"C_GetSessionInfo unknown", [&] { return f->C_GetSessionInfo(unknown, &session_info); }, CKR_SESSION_HANDLE_INVALID},
      {"C_GetSessionInfo(NULL)", [&] { return f->C_GetSessionInfo(session, nullptr); }, CKR_ARGUMENTS_BAD},
      {"C_Login user", [&] { return f->C_Login(session, CKU_USER, nullptr, 0); }, CKR_OK},
      {"C_Login user again", [&] { return f->C_Login(session, CKU_USER, (CK_UTF8CHAR_PTR) "1234", 4); }, CKR_OK},
      {"C_Logout", [&] { return f->C_Logout(session); }, CKR_OK},
      {"C_Login unknown user type", [&] { return f->C_Login(session, 7, nullptr, 0); }, CKR_USER_TYPE_INVALID},
      {"C_Login unknown session", [&] { return f->C_Login(unknown, CKU_USER, nullptr, 0); }, CKR_SESSION_HANDLE_INVALID},
      {"C_CreateObject", [&] { return f->C_CreateObject(session, &match, 1, objects); }, CKR_TOKEN_WRITE_PROTECTED},
      {"C_DestroyObject", [&] { return f->C_DestroyObject(session, key); }, CKR_TOKEN_WRITE_PROTECTED},
      {"C_SetAttributeValue", [&] { return f->C_SetAttributeValue(session, key, &match, 1); }, CKR_TOKEN_WRITE_PROTECTED},
      {"C_GenerateKeyPair", [&] { return f->C_GenerateKeyPair(session, &ecdsa, nullptr, 0, nullptr, 0, objects, objects + 1); }, CKR_TOKEN_WRITE_PROTECTED},
      {"C_InitToken", [&] { return f->C_InitToken(slot, nullptr, 0, buffer); }, CKR_TOKEN_WRITE_PROTECTED},
      {"C_GenerateRandom", [&] { return f->C_GenerateRandom(session, buffer, 8); }, CKR_RANDOM_NO_RNG},
      {"C_GetAttributeValue unknown object", [&] { CK_ATTRIBUTE a{CKA_CLASS, buffer, 8}; return f->C_GetAttributeValue(session, 999, &a, 1); }, CKR_OBJECT_HANDLE_INVALID},
      {"C_GetAttributeValue template NULL", [&] { return f->C_GetAttributeValue(session, key, nullptr, 1); }, CKR_ARGUMENTS_BAD},
      {"C_FindObjects before init", [&] { return f->C_FindObjects(session, objects, 4, &count); }, CKR_OPERATION_NOT_INITIALIZED},
      {"C_FindObjectsFinal before init", [&] { return f->C_FindObjectsFinal(session); }, CKR_OPERATION_NOT_INITIALIZED},
      {"C_FindObjectsInit template NULL", [&] { return f->C_FindObjectsInit(session, nullptr, 1); }, CKR_ARGUMENTS_BAD},
      {"C_FindObjectsInit", [&] { return f->C_FindObjectsInit(session, nullptr, 0); }, CKR_OK},
      {"C_FindObjectsInit while active", [&] { return f->C_FindObjectsInit(session, nullptr, 0); }, CKR_OPERATION_ACTIVE},
      {"C_FindObjects count NULL", [&] { return f->C_FindObjects(session, objects, 4, nullptr); }, CKR_ARGUMENTS_BAD},
      {"C_FindObjectsFinal", [&] { return f->C_FindObjectsFinal(session); }, CKR_OK},
      {"C_Sign before init", [&] { count = sizeof buffer; return f->C_Sign(session, buffer, 32, buffer, &count); }, CKR_OPERATION_NOT_INITIALIZED},
      {"C_SignFinal before init", [&] { count = sizeof buffer; return f->C_SignFinal(session, buffer, &count); }, CKR_OPERATION_NOT_INITIALIZED},
      {"C_SignUpdate before init", [&] { return f->C_SignUpdate(session, buffer, 1); }, CKR_OPERATION_NOT_INITIALIZED},
      {"C_SignInit mechanism NULL", [&] { return f->C_SignInit(session, nullptr, key); }, CKR_ARGUMENTS_BAD},
      {"C_SignInit unknown key", [&] { return f->C_SignInit(session, &ecdsa, 999); }, CKR_KEY_HANDLE_INVALID},
      {"C_SignInit certificate", [&] { return f->C_SignInit(session, &ecdsa, certificate); }, CKR_KEY_FUNCTION_NOT_PERMITTED},
      {"C_SignInit RSA", [&] { return f->C_SignInit(session, &rsa, key); }, CKR_MECHANISM_INVALID},
      {"C_SignInit with a parameter", [&] { return f->C_SignInit(session, &with_parameter, key); }, CKR_MECHANISM_PARAM_INVALID},
      {"C_SignInit unknown session", [&] { return f->C_SignInit(unknown, &ecdsa, key); }, CKR_SESSION_HANDLE_INVALID},
      {"C_SignInit", [&] { return f->C_SignInit(session, &ecdsa, key); }, CKR_OK},
      {"C_SignInit while active", [&] { return f->C_SignInit(session, &ecdsa, key); }, CKR_OPERATION_ACTIVE},
      {"C_Sign length NULL ends the operation", [&] { return f->C_Sign(session, buffer, 32, buffer, nullptr); }, CKR_ARGUMENTS_BAD},
      {"C_Sign after that", [&] { count = sizeof buffer; return f->C_Sign(session, buffer, 32, buffer, &count); }, CKR_OPERATION_NOT_INITIALIZED},
      {"C_SignInit again", [&] { return f->C_SignInit(session, &ecdsa, key); }, CKR_OK},
      {"C_Sign data NULL", [&] { count = sizeof buffer; return f->C_Sign(session, nullptr, 32, buffer, &count); }, CKR_ARGUMENTS_BAD},
      {"C_SignInit once more", [&] { return f->C_SignInit(session, &ecdsa, key); }, CKR_OK},
      {"C_Sign a 20-byte digest", [&] { count = sizeof buffer; return f->C_Sign(session, buffer, 20, buffer, &count); }, CKR_DATA_LEN_RANGE},
      {"C_CloseSession", [&] { return f->C_CloseSession(session); }, CKR_OK},
      {"C_CloseSession twice", [&] { return f->C_CloseSession(session); }, CKR_SESSION_HANDLE_INVALID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A mismatch does not stop the loop, so one wrong answer can make later rows that build on its
    // state fail too. The first failure reported is the one to look at.
    EXPECT_EQ(c.call(), c.rv);
  }
  // The bridge records a target before it calls the handler, so a signing request answered with
  // 500 would be counted here as well.
  auto targets = bridge->targets();
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "/csc/v2/signatures/signHash"), 0);
}

// The child starts with a copy of the parent's initialized module and open session. It must be
// treated as uninitialized until it calls C_Initialize itself, and nothing it does may reach the
// parent's state.
TEST_F(WrongCalls, AForkedChildUsesTheModuleOnlyOnceItInitializesAgain) {
  LoadedModule module;
  auto* f = module.functions();
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  auto slot = module.slots(true).at(0);
  auto session = module.open_session(slot);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    CK_SESSION_INFO info;
    CK_ULONG count = 0;
    // Test assertions in the child would not be seen by the parent, so failed checks are counted
    // and handed over as the exit status. Each of the eight checks adds 0 or 1, which fits easily.
    // The child leaves through _exit, which skips the destructors and exit handlers inherited from
    // the test program; the bridge's threads, for one, do not exist in the child and could not be
    // joined.
    int failures = 0;
    failures += f->C_GetSessionInfo(session, &info) != CKR_CRYPTOKI_NOT_INITIALIZED;
    failures += f->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_CRYPTOKI_NOT_INITIALIZED;
    failures += f->C_Finalize(nullptr) != CKR_CRYPTOKI_NOT_INITIALIZED;
    failures += f->C_Initialize(nullptr) != CKR_OK;
    // Initializing again gives the child a fresh module, in which the parent's handle is no longer
    // known.
    failures += f->C_GetSessionInfo(session, &info) != CKR_SESSION_HANDLE_INVALID;
    // The two conditions are joined before the addition, so this adds at most 1. The count must be
    // 1 for the one phone; the bridge's threads go on answering in the parent while it blocks in
    // waitpid.
    failures += f->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK || count != 1;
    CK_SESSION_HANDLE own;
    failures += f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &own) != CKR_OK;
    failures += f->C_Finalize(nullptr) != CKR_OK;
    ::_exit(failures);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Checked apart from the status so that a child killed by a signal is reported as such.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  CK_SESSION_INFO info;
  // The child has finalized its own copy by now, so this shows that its C_Finalize did not close
  // the parent's session.
  EXPECT_EQ(f->C_GetSessionInfo(session, &info), CKR_OK);  // the parent's session is untouched
}

// The host finalizes from an exit handler after the statics were destroyed; the module
// prints nothing unless TAVOLET_PKCS11_LOG names a level.
TEST_F(WrongCalls, AHostFinalizingFromAnExitHandlerEndsCleanlyAndTheModuleIsSilent) {
  testing::TempHome home;
  struct Case {
    std::optional<std::string> log_level;
    bool logs;
  };
  // Unset, empty and unknown levels must all keep the module silent; only debug is expected to
  // write anything.
  const Case cases[] = {{std::nullopt, false}, {"", false}, {"nonsense", false}, {"debug", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log_level.value_or("(unset)"));
    testing::ChildOptions options;
    options.program = PKCS11_EXIT_HOST;
    options.args = {TAVOLET_PKCS11_MODULE};
    // Unset and empty levels get different directories, so the output of one run does not mix with
    // that of another.
    options.output_dir = home.path() / c.log_level.value_or("unset");
    options.env["TAVOLET_PKCS11_LOG"] = c.log_level;
    testing::ChildProcess host(options);
    auto status = host.wait_for_exit(60s);
    // Fatal, because the lines below dereference the status, which is empty if the host is still
    // running after 60 seconds.
    ASSERT_TRUE(status);
    // The host returns a different code for each step that can fail, such as 3 for closing
    // sessions and 4 for finalizing, so the printed code tells where it stopped.
    EXPECT_TRUE(status->success()) << status->code << host.stderr_text();
    // The host prints its slot count, which is 1 for the bridge's one phone. The line also proves
    // that it got through its setup.
    EXPECT_EQ(host.stdout_text(), "1\n");
    EXPECT_EQ(!host.stderr_text().empty(), c.logs) << host.stderr_text();
  }
}

}  // namespace
}  // namespace tavolet
