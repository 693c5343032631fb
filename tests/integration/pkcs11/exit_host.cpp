// A host program as pdfsig is one: it loads the module, opens a session on each token
// with an operation under way, and closes the sessions and finalizes the module only
// from an exit handler registered before the module was loaded, so that the handler
// runs after every static object (the module's too) was destroyed.
//   pkcs11_exit_host MODULE
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include <p11-kit/pkcs11.h>

namespace {

CK_FUNCTION_LIST* functions = nullptr;
CK_SLOT_ID slots[8];
CK_ULONG slot_count = 8;

void finalize_at_exit() {
  for (CK_ULONG i = 0; i < slot_count; ++i)
    if (functions->C_CloseAllSessions(slots[i]) != CKR_OK) std::_Exit(3);
  if (functions->C_Finalize(nullptr) != CKR_OK) std::_Exit(4);
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::atexit(finalize_at_exit);
  void* module = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!module) return 5;
  auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(module, "C_GetFunctionList"));
  if (!get || get(&functions) != CKR_OK || functions->C_Initialize(nullptr) != CKR_OK) return 6;
  if (functions->C_GetSlotList(CK_TRUE, slots, &slot_count) != CKR_OK) return 7;
  for (CK_ULONG i = 0; i < slot_count; ++i) {
    CK_SESSION_HANDLE session;
    if (functions->C_OpenSession(slots[i], CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) return 8;
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE match{CKA_CLASS, &cls, sizeof cls};
    CK_OBJECT_HANDLE key;
    CK_ULONG found = 0;
    functions->C_FindObjectsInit(session, &match, 1);
    functions->C_FindObjects(session, &key, 1, &found);
    CK_MECHANISM mechanism{CKM_ECDSA_SHA256, nullptr, 0};
    if (found == 1 && functions->C_SignInit(session, &mechanism, key) == CKR_OK) {
      CK_BYTE part[] = "left unsigned";
      functions->C_SignUpdate(session, part, sizeof part);
    }
  }
  std::printf("%lu\n", static_cast<unsigned long>(slot_count));
  return 0;  // exit(): static destructors, then finalize_at_exit
}
