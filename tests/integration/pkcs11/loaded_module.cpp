/*
 * Loads a PKCS#11 module at run time and wraps the calls that tests repeat: listing slots, opening
 * a session, searching objects, reading attributes and signing. Every call goes through the
 * function list fetched in the constructor. Callers run C_Initialize themselves, then go from slot
 * to session to key handle to sign(). Opening a session or finding the private key throws on
 * failure, the slot, object and attribute queries return an empty result, and sign() hands back
 * the return value for the test to judge.
 */
#include "loaded_module.hpp"

#include <dlfcn.h>

#include <cstring>
#include <stdexcept>

namespace tavolet::testing {

LoadedModule::LoadedModule(const std::string& path) {
  // RTLD_NOW resolves the module's symbols here, so a missing one fails the load and not some
  // later call. RTLD_LOCAL keeps its symbols from being used to resolve those of libraries loaded
  // afterwards.
  handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
  // The one symbol looked up by name. As the constructor throws without a function list, the
  // destructor and the other methods can use functions_ unchecked.
  auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(handle_, "C_GetFunctionList"));
  if (!get || get(&functions_) != CKR_OK) throw std::runtime_error("no C_GetFunctionList");
}

// The module stays loaded, as most hosts keep theirs: it keeps its logger for the
// process's life, and loading it again gives the same module, finalized.
LoadedModule::~LoadedModule() { functions_->C_Finalize(nullptr); }

// Asks for the count first, then for the handles. An empty result means either no slots or a
// failed call, so tests check the size before they index.
std::vector<CK_SLOT_ID> LoadedModule::slots(bool token_present) {
  CK_ULONG count = 0;
  if (functions_->C_GetSlotList(token_present, nullptr, &count) != CKR_OK) return {};
  std::vector<CK_SLOT_ID> ids(count);
  if (functions_->C_GetSlotList(token_present, ids.data(), &count) != CKR_OK) return {};
  // The second call may report fewer slots than the first if one went away in between.
  ids.resize(count);
  return ids;
}

CK_SESSION_HANDLE LoadedModule::open_session(CK_SLOT_ID slot) {
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  // PKCS#11 demands CKF_SERIAL_SESSION; without CKF_RW_SESSION beside it the session is read-only.
  CK_RV rv = functions_->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
  if (rv != CKR_OK) throw std::runtime_error("C_OpenSession: " + std::to_string(rv));
  return session;
}

std::vector<CK_OBJECT_HANDLE> LoadedModule::find(CK_SESSION_HANDLE session, std::vector<CK_ATTRIBUTE> match) {
  std::vector<CK_OBJECT_HANDLE> found;
  if (functions_->C_FindObjectsInit(session, match.data(), match.size()) != CKR_OK) return {};
  // A batch of two makes longer results take several calls: three objects arrive as 2, then 1,
  // then 0, which ends the loop.
  CK_OBJECT_HANDLE batch[2];
  CK_ULONG n = 0;
  while (functions_->C_FindObjects(session, batch, 2, &n) == CKR_OK && n > 0) found.insert(found.end(), batch, batch + n);
  // Ends the search, since a session allows one at a time and the next C_FindObjectsInit would be
  // refused.
  functions_->C_FindObjectsFinal(session);
  return found;
}

std::optional<std::vector<uint8_t>> LoadedModule::attribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                                            CK_ATTRIBUTE_TYPE type) {
  // A null pValue makes the module report the length alone; the second call then fills a buffer of
  // that size.
  CK_ATTRIBUTE a{type, nullptr, 0};
  if (functions_->C_GetAttributeValue(session, object, &a, 1) != CKR_OK) return std::nullopt;
  std::vector<uint8_t> value(a.ulValueLen);
  a.pValue = value.data();
  if (functions_->C_GetAttributeValue(session, object, &a, 1) != CKR_OK) return std::nullopt;
  value.resize(a.ulValueLen);
  return value;
}

CK_OBJECT_HANDLE LoadedModule::private_key(CK_SESSION_HANDLE session) {
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  auto keys = find(session, {{CKA_CLASS, &cls, sizeof cls}});
  // Demands exactly one key, so that a test cannot sign with whichever of several came first.
  if (keys.size() != 1) throw std::runtime_error("not one private key");
  return keys[0];
}

// PKCS#11 text fields have a fixed size and no terminating zero, hence the size argument. Blanks
// inside the text stay, and an all-blank field gives an empty string.
std::string trimmed(const unsigned char* text, std::size_t size) {
  std::string s(reinterpret_cast<const char*>(text), size);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Copies the value in the machine's own byte order and width, the form in which attributes hold a
// CK_ULONG.
std::vector<uint8_t> ulong_bytes(CK_ULONG value) {
  std::vector<uint8_t> out(sizeof value);
  std::memcpy(out.data(), &value, sizeof value);
  return out;
}

std::vector<uint8_t> bool_bytes(bool value) { return {static_cast<uint8_t>(value ? 1 : 0)}; }

Signed sign(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism,
            const std::vector<std::vector<uint8_t>>& parts, bool multi_part) {
  CK_MECHANISM m{mechanism, nullptr, 0};
  Signed out;
  out.rv = f->C_SignInit(session, &m, key);
  if (out.rv != CKR_OK) return out;
  // Large enough for the longest signature in use, 132 bytes for P-521, so no call is needed to
  // ask for the size.
  out.signature.resize(200);
  CK_ULONG length = out.signature.size();
  if (multi_part) {
    for (auto part : parts) {
      out.rv = f->C_SignUpdate(session, part.data(), part.size());
      if (out.rv != CKR_OK) return out;
    }
    out.rv = f->C_SignFinal(session, out.signature.data(), &length);
  } else {
    // A single-part signature takes the first part and ignores further ones; no parts at all means
    // empty data. The copy is needed because C_Sign takes a pointer to non-const bytes.
    auto data = parts.empty() ? std::vector<uint8_t>{} : parts[0];
    out.rv = f->C_Sign(session, data.data(), data.size(), out.signature.data(), &length);
  }
  // Cuts the buffer to the bytes written, or to nothing when C_Sign or C_SignFinal failed, so
  // tests can check that a failure gave no signature.
  out.signature.resize(out.rv == CKR_OK ? length : 0);
  return out;
}

}  // namespace tavolet::testing
