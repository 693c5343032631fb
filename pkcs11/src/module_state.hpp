#pragma once
// The module's state between C_Initialize and C_Finalize: the slots (one per phone the
// bridge has listed since, ids kept for the module's life), the open sessions, and
// the one lock that guards them. No call to the bridge is made while it is held.
//
// Nothing here has a static destructor: the state lives on the heap from C_Initialize
// to C_Finalize, so a host may finalize from an exit handler after its statics are gone.
// A forked child sees the module uninitialized until it calls C_Initialize itself.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkcs11.hpp"
#include "sign_operation.hpp"
#include "token.hpp"

namespace tavolet::pkcs11 {

struct Slot {
  CK_SLOT_ID id = 0;
  std::string device_id;  // empty: the first slot, while no phone has been listed yet
  bool present = false;
  std::shared_ptr<const Token> token;  // while present
};

struct FindOperation {
  std::vector<CK_OBJECT_HANDLE> found;
  std::size_t next = 0;
};

struct Session {
  CK_SLOT_ID slot = 0;
  std::shared_ptr<const Token> token;  // as it was when the session was opened
  std::optional<FindOperation> find;
  std::optional<SignOperation> sign;
};

struct ModuleState {
  pid_t pid = 0;
  std::chrono::milliseconds sign_limit{std::chrono::seconds(120)};
  std::vector<Slot> slots;
  std::map<CK_SESSION_HANDLE, Session> sessions;
  CK_SESSION_HANDLE next_session = 1;
  bool slot_count_given = false;  // C_GetSlotList's count query was answered from a fresh read
  std::chrono::steady_clock::time_point last_refresh{};

  Slot* slot(CK_SLOT_ID id);
  Session* session(CK_SESSION_HANDLE handle);
  // The slot of that phone; the first slot while it has none, else a new one.
  Slot& slot_for(const std::string& device_id);
};

// Holds the lock and the state of this process's initialized module, if any.
class Locked {
 public:
  Locked();
  ModuleState* state() const { return state_; }
  ModuleState* operator->() const { return state_; }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::unique_lock<std::mutex> lock_;
  ModuleState* state_;
};

// C_Initialize and C_Finalize: false when already initialized / not initialized.
CK_RV initialize_state();
CK_RV finalize_state();

// Asks the bridge which phones are paired and updates the slots and their tokens.
// Takes the lock itself (not held across the bridge's calls). `reuse_recent`: nothing
// is asked when the last answer is younger than a quarter of a second (a program
// reading slot and token information in a row asks once).
void refresh_slots(bool reuse_recent = false);

}  // namespace tavolet::pkcs11
