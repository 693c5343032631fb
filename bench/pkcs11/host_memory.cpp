// How much the module adds to a host process's memory: a small C++ host (no OpenSSL of
// its own) reads its resident set, loads the module, lists the slots, reads the token's
// objects and has one digest signed, then reads its resident set again.
//   pkcs11_host_memory MODULE        (the bridge must be serving 127.0.0.1:9001)
// Prints "rss_before_kib rss_after_kib added_kib libcrypto_loaded_by_module(0/1)".
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <p11-kit/pkcs11.h>

namespace {

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  return -1;
}

bool crypto_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find("libcrypto.so") != std::string::npos) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const bool crypto_before = crypto_mapped();
  const long before = status_kib("VmRSS:");
  void* module = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!module) return 3;
  auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(module, "C_GetFunctionList"));
  CK_FUNCTION_LIST* f = nullptr;
  if (!get || get(&f) != CKR_OK || f->C_Initialize(nullptr) != CKR_OK) return 4;
  CK_SLOT_ID slot;
  CK_ULONG n = 1;
  CK_SESSION_HANDLE session;
  if (f->C_GetSlotList(CK_TRUE, &slot, &n) != CKR_OK || n != 1) return 5;
  if (f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) return 6;
  CK_OBJECT_HANDLE objects[3];
  CK_ULONG found = 0;
  f->C_FindObjectsInit(session, nullptr, 0);
  f->C_FindObjects(session, objects, 3, &found);
  f->C_FindObjectsFinal(session);
  CK_OBJECT_HANDLE key = 0;
  for (CK_ULONG i = 0; i < found; ++i) {
    CK_BYTE value[2048];
    CK_OBJECT_CLASS cls = 0;
    CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_VALUE, value, sizeof value}};
    f->C_GetAttributeValue(session, objects[i], attributes, 2);
    if (cls == CKO_PRIVATE_KEY) key = objects[i];
  }
  CK_MECHANISM m{CKM_ECDSA, nullptr, 0};
  CK_BYTE digest[32] = {1}, signature[132];
  CK_ULONG length = sizeof signature;
  if (f->C_SignInit(session, &m, key) != CKR_OK || f->C_Sign(session, digest, 32, signature, &length) != CKR_OK) return 7;
  const long after = status_kib("VmRSS:");
  std::printf("%ld %ld %ld %d\n", before, after, after - before, !crypto_before && crypto_mapped());
  f->C_Finalize(nullptr);
  return 0;
}
