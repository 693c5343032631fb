#pragma once
// The module under test, dlopen'ed as a host program does, with helpers over its
// function list for the tests' common steps.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

namespace tavolet::testing {

class LoadedModule {
 public:
  explicit LoadedModule(const std::string& path = TAVOLET_PKCS11_MODULE);
  ~LoadedModule();  // C_Finalize (its result ignored)
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;

  CK_FUNCTION_LIST* operator->() const { return functions_; }
  CK_FUNCTION_LIST* functions() const { return functions_; }

  std::vector<CK_SLOT_ID> slots(bool token_present);
  CK_SESSION_HANDLE open_session(CK_SLOT_ID slot);
  // Handles of the session's objects matching the template, in the order found.
  std::vector<CK_OBJECT_HANDLE> find(CK_SESSION_HANDLE session, std::vector<CK_ATTRIBUTE> match = {});
  // One attribute's value; nothing when the module refuses it.
  std::optional<std::vector<uint8_t>> attribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                                CK_ATTRIBUTE_TYPE type);
  CK_OBJECT_HANDLE private_key(CK_SESSION_HANDLE session);

 private:
  void* handle_ = nullptr;
  CK_FUNCTION_LIST* functions_ = nullptr;
};

// The blank-padded text field as a string, the padding removed.
std::string trimmed(const unsigned char* text, std::size_t size);

// A CK_ULONG or CK_BBOOL attribute value as bytes, for templates and comparisons.
std::vector<uint8_t> ulong_bytes(CK_ULONG value);
std::vector<uint8_t> bool_bytes(bool value);

// One signature: C_SignInit, then C_Sign with `data` (or C_SignUpdate with each part and
// C_SignFinal); the return value and the signature.
struct Signed {
  CK_RV rv = CKR_GENERAL_ERROR;
  std::vector<uint8_t> signature;
};
Signed sign(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism,
            const std::vector<std::vector<uint8_t>>& parts, bool multi_part = false);

}  // namespace tavolet::testing
