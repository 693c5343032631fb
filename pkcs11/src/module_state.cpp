/*
 * Guards the module's one heap-allocated state with a mutex and ties it to the process that
 * created it. initialize_state and finalize_state create and delete it; other code reaches it
 * through Locked, which is false when there is none or it belongs to another process.
 * refresh_slots alternates between asking the bridge unlocked and updating the slots locked, so it
 * must check the state again each time it takes the lock.
 */
#include "module_state.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "bridge.hpp"
#include "log.hpp"

namespace tavolet::pkcs11 {
namespace {

// Trivially destructible, both: they outlive every static destructor of the host.
constinit std::mutex state_mutex;
constinit ModuleState* module_state = nullptr;
// Outlives finalize_state because pthread_atfork handlers cannot be removed; installing them twice
// would lock the mutex twice in one fork and hang.
constinit bool fork_handlers_installed = false;

// Bridge calls that only read (the phone list, a certificate) answer at once.
constexpr auto read_limit = std::chrono::seconds(10);

// Taken just before fork and released in both parent and child, so the child never inherits a
// mutex held by a thread it does not have.
void lock_for_fork() { state_mutex.lock(); }
void unlock_after_fork() { state_mutex.unlock(); }

// TAVOLET_PKCS11_SIGN_LIMIT: whole seconds from 1 to 120 (the default).
std::chrono::milliseconds sign_limit_from_environment() {
  const char* value = std::getenv("TAVOLET_PKCS11_SIGN_LIMIT");
  std::chrono::seconds limit{120};
  if (value && *value) {
    unsigned seconds = 0;
    std::string_view text(value);
    // The whole text must be digits: "90" gives 90 s, while "90s", "0", "121" and an overflowing
    // number are logged and leave 120.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (ec == std::errc{} && end == text.data() + text.size() && seconds >= 1 && seconds <= 120)
      limit = std::chrono::seconds(seconds);
    else
      log().warn("TAVOLET_PKCS11_SIGN_LIMIT={} is not a number of seconds from 1 to 120; using 120", value);
  }
  return limit;
}

}  // namespace

Slot* ModuleState::slot(CK_SLOT_ID id) {
  for (auto& s : slots)
    if (s.id == id) return &s;
  return nullptr;
}

Session* ModuleState::session(CK_SESSION_HANDLE handle) {
  auto it = sessions.find(handle);
  return it == sessions.end() ? nullptr : &it->second;
}

Slot& ModuleState::slot_for(const std::string& device_id) {
  for (auto& s : slots)
    if (s.device_id == device_id) return s;
  for (auto& s : slots)
    if (s.device_id.empty()) {
      s.device_id = device_id;
      return s;
    }
  // Slots are not removed, so size + 1 is a new id: phone A takes over slot 1, then phone B gets
  // 2. Growing the vector invalidates earlier Slot pointers and references.
  slots.push_back(Slot{slots.size() + 1, device_id, false, nullptr});
  return slots.back();
}

Locked::Locked() : lock_(state_mutex), state_(module_state && module_state->pid == ::getpid() ? module_state : nullptr) {}

CK_RV initialize_state() {
  std::lock_guard lock(state_mutex);
  if (module_state && module_state->pid == ::getpid()) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  // Comes before the environment is parsed below, so that its warning obeys the chosen level.
  init_log();
  if (!fork_handlers_installed) {
    if (::pthread_atfork(lock_for_fork, unlock_after_fork, unlock_after_fork) != 0) return CKR_FUNCTION_FAILED;
    fork_handlers_installed = true;
  }
  if (module_state) {  // inherited from the parent over fork(): not ours to use
    log().debug("initialized again in a forked child");
    delete module_state;
  }
  auto* state = new ModuleState;
  state->pid = ::getpid();
  state->sign_limit = sign_limit_from_environment();
  state->slots.push_back(Slot{1, {}, false, nullptr});
  module_state = state;
  log().debug("initialized");
  return CKR_OK;
}

CK_RV finalize_state() {
  std::lock_guard lock(state_mutex);
  if (!module_state || module_state->pid != ::getpid()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  delete module_state;
  module_state = nullptr;
  log().debug("finalized");
  return CKR_OK;
}

void refresh_slots(bool reuse_recent) {
  if (reuse_recent) {
    Locked state;
    if (state && Clock::now() - state->last_refresh < std::chrono::milliseconds(250)) return;
  }
  auto listed = list_credentials(Clock::now() + read_limit);
  if (!listed) {
    log().debug("no phone list from the bridge: {}", listed.error().message);
    // A failed query counts as an empty list: the final pass marks every slot absent but keeps its
    // id.
    listed.emplace();
  }
  std::vector<std::string> unknown;  // listed phones whose token must be read
  {
    Locked state;
    if (!state) return;
    for (const auto& id : *listed)
      if (!state->slot_for(id).token && std::find(unknown.begin(), unknown.end(), id) == unknown.end())
        unknown.push_back(id);
  }
  std::map<std::string, std::shared_ptr<const Token>> read;
  for (const auto& id : unknown) {
    // Each certificate gets its own ten seconds. A phone that fails here stays absent and is asked
    // again at the next refresh, as its slot still has no token.
    auto der = credential_certificate(id, Clock::now() + read_limit);
    if (!der) {
      log().warn("phone {}: no certificate from the bridge: {}", id, der.error().message);
      continue;
    }
    read[id] = make_token(id, *der);
    log().info("phone {}: token \"{}\" with {} objects", id, read[id]->label, read[id]->objects.size());
  }
  Locked state;
  if (!state) return;
  state->last_refresh = Clock::now();
  for (auto& slot : state->slots) {
    const bool listed_now = !slot.device_id.empty() &&
                            std::find(listed->begin(), listed->end(), slot.device_id) != listed->end();
    // Another thread may have filled the slot while the lock was free; its token is then kept.
    if (listed_now && !slot.token) {
      if (auto it = read.find(slot.device_id); it != read.end()) slot.token = it->second;
    }
    // Open sessions hold their own shared_ptr, so their token outlives this reset.
    if (!listed_now) slot.token.reset();
    slot.present = listed_now && slot.token;
  }
}

}  // namespace tavolet::pkcs11
