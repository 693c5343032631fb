// The PKCS#11 entry points. Each checks its arguments and the module's state under the
// lock; signing releases the lock while the bridge and the phone work, so sessions sign
// in parallel. No exception leaves an entry point.
#include <algorithm>
#include <cstring>
#include <new>
#include <span>
#include <string>

#include "bridge.hpp"
#include "core/util/outside_text.hpp"
#include "ecdsa_signature.hpp"
#include "log.hpp"
#include "module_state.hpp"
#include "pkcs11.hpp"

namespace tavolet::pkcs11 {
namespace {

// Callers come in through a C interface, which has no way to receive a C++ exception, so whatever
// the body throws becomes a return code. Running out of memory keeps its own code; the rest
// becomes CKR_GENERAL_ERROR.
template <class Body>
CK_RV guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}

// Packs the slot and the kind of object into one number, so no handle table is needed. Slot 3 with
// kind 1 gives 3 * 4 + 1 = 13, and object_of gets back 13 >> 2 = 3 and 13 & 3 = 1. Kinds must
// therefore stay within 0 to 3.
CK_OBJECT_HANDLE handle_of(CK_SLOT_ID slot, ObjectKind kind) {
  return (slot << 2) | static_cast<CK_OBJECT_HANDLE>(kind);
}

// Undoes handle_of. A handle made for another slot gives null, even if that slot has an object of
// the same kind, and callers turn null into their own error code.
const TokenObject* object_of(const Session& session, CK_OBJECT_HANDLE handle) {
  if (!session.token || (handle >> 2) != session.slot) return nullptr;
  return session.token->object(static_cast<ObjectKind>(handle & 3));
}

// Runs `body(state, session)` for a session of this process's initialized module.
template <class Body>
CK_RV with_session(CK_SESSION_HANDLE handle, Body&& body) {
  return guarded([&]() -> CK_RV {
    Locked state;
    if (!state) return CKR_CRYPTOKI_NOT_INITIALIZED;
    Session* session = state->session(handle);
    if (!session) return CKR_SESSION_HANDLE_INVALID;
    // The lock object lives until the body returns, so the two references are good only inside the
    // body. Anything needed later has to be copied out, as finish_signing does.
    return body(*state.state(), *session);
  });
}

// For functions a read-only phone token does not offer.
CK_RV session_answer(CK_SESSION_HANDLE handle, CK_RV answer) {
  return with_session(handle, [&](ModuleState&, Session&) { return answer; });
}

// The counterpart of session_answer for a function that has no session handle to check.
CK_RV when_initialized(CK_RV answer) {
  return guarded([&]() -> CK_RV { return Locked() ? answer : CKR_CRYPTOKI_NOT_INITIALIZED; });
}

constexpr CK_VERSION library_version{TAVOLET_VERSION_MAJOR, TAVOLET_VERSION_MINOR};

// Translates a bridge failure into the nearest PKCS#11 code; the message itself goes only to the
// log, in finish_signing. The switch has no default, so a compiler can warn when a new kind is
// left out, and the last return covers values outside the enumeration.
CK_RV rv_of(const BridgeError& error) {
  switch (error.kind) {
    case BridgeError::Kind::down:
    case BridgeError::Kind::unpaired: return CKR_DEVICE_REMOVED;
    case BridgeError::Kind::refused: return CKR_FUNCTION_REJECTED;
    case BridgeError::Kind::phone_missing: return CKR_TOKEN_NOT_PRESENT;
    case BridgeError::Kind::sad_refused:
    case BridgeError::Kind::failed: return CKR_DEVICE_ERROR;
  }
  return CKR_DEVICE_ERROR;
}

// The end of C_Sign and C_SignFinal: the size query and a short buffer leave the
// operation active and do not reach the phone; otherwise the operation ends here and
// the phone is asked exactly once, without the lock.
CK_RV finish_signing(CK_SESSION_HANDLE handle, std::span<const uint8_t> last_part, CK_BYTE_PTR signature,
                     CK_ULONG_PTR signature_length) {
  // These carry the operation out of the locked part. Once they are filled, the signing below no
  // longer needs the session, which another thread may close in the meantime.
  std::optional<SignOperation> operation;
  std::string device_id;
  std::chrono::milliseconds limit{};
  CK_RV checked = with_session(handle, [&](ModuleState& state, Session& session) -> CK_RV {
    if (!session.sign) return CKR_OPERATION_NOT_INITIALIZED;
    if (!signature_length) {
      // A missing length pointer ends the operation, unlike the size query and the short buffer
      // below, so the caller has to start again with C_SignInit.
      session.sign.reset();
      return CKR_ARGUMENTS_BAD;
    }
    // The copy at the end relies on this length: it must not be less than the 2 * field_bytes that
    // raw_ecdsa_signature returns, which is 64 bytes for P-256 and 132 for P-521.
    const CK_ULONG needed = session.sign->signature_length();
    if (!signature) {
      *signature_length = needed;
      return CKR_OK;
    }
    if (*signature_length < needed) {
      *signature_length = needed;
      return CKR_BUFFER_TOO_SMALL;
    }
    operation = std::move(session.sign);
    // Moving from an optional leaves it engaged, so without this reset the session would still
    // seem to have an active operation and C_SignInit would answer CKR_OPERATION_ACTIVE.
    session.sign.reset();
    device_id = session.token->device_id;
    limit = state.sign_limit;
    return CKR_OK;
  });
  // CKR_OK without an operation is the answered size query; there is nothing to sign yet.
  if (checked != CKR_OK || !operation) return checked;
  return guarded([&]() -> CK_RV {
    // The last part is added only now. Had it been added before the length checks, a caller that
    // first asks for the size and then calls C_Sign again with the same data would have it counted
    // twice.
    operation->update(last_part);
    auto digest = operation->digest();
    // Here the error is already a return code and is passed on as it is. The operation has left
    // the session by now, so this failure ends it too, as do the ones below.
    if (!digest) return digest.error();
    auto started = Clock::now();
    // The deadline runs from just before the request, so time spent on the digest does not shorten
    // it.
    auto answer = sign_digest(device_id, digest->bytes, digest->algorithm_oid, started + limit);
    if (!answer) {
      log().error("signature with phone {} failed: {}", device_id, answer.error().message);
      return rv_of(answer.error());
    }
    // Brings the answer to the fixed width that the caller was told, whichever of the two accepted
    // forms it came in.
    auto raw = raw_ecdsa_signature(*answer, operation->field_bytes());
    if (!raw) {
      log().error("signature with phone {} unusable: {}", device_id, raw.error().message);
      return CKR_DEVICE_ERROR;
    }
    std::memcpy(signature, raw->data(), raw->size());
    *signature_length = raw->size();
    log().info("signed with phone {} in {} ms", device_id,
               std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
    return CKR_OK;
  });
}

// The start of the slot and token information calls: the module initialized, an output
// to fill and a known slot; then the slots as the bridge lists them now (asked at most
// once per quarter second), and `fill` with the state and the slot, under the lock.
template <class Fill>
CK_RV with_refreshed_slot(CK_SLOT_ID slot_id, const void* info, Fill fill) {
  {
    // This first look lets a bad call fail without asking the bridge. Its lock ends with the
    // block, before the refresh, and so the state and the slot must be looked up again afterwards;
    // nothing found here may be kept.
    Locked state;
    if (!state) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!info) return CKR_ARGUMENTS_BAD;
    if (!state->slot(slot_id)) return CKR_SLOT_ID_INVALID;
  }
  refresh_slots(/*reuse_recent=*/true);
  Locked state;
  if (!state) return CKR_CRYPTOKI_NOT_INITIALIZED;
  const Slot* slot = state->slot(slot_id);
  if (!slot) return CKR_SLOT_ID_INVALID;  // finalized and initialized again by another thread meanwhile
  return fill(*state.state(), *slot);
}

}  // namespace
}  // namespace tavolet::pkcs11

using namespace tavolet::pkcs11;

extern "C" {

CK_RV C_Initialize(CK_VOID_PTR init_args) {
  return guarded([&]() -> CK_RV {
    if (init_args) {
      const auto* args = static_cast<const CK_C_INITIALIZE_ARGS*>(init_args);
      if (args->pReserved) return CKR_ARGUMENTS_BAD;
      // Counts the callbacks, since PKCS#11 allows all four or none: one to three is a malformed
      // argument. With none given, the module goes ahead whatever the flags say.
      const int given = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                        (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
      if (given != 0 && given != 4) return CKR_ARGUMENTS_BAD;
      // Only the system's own locks are used: callbacks alone are not enough.
      if (given == 4 && !(args->flags & CKF_OS_LOCKING_OK)) return CKR_CANT_LOCK;
    }
    return initialize_state();
  });
}

// The argument is reserved and must be null; otherwise the module stays initialized.
CK_RV C_Finalize(CK_VOID_PTR reserved) {
  return guarded([&]() -> CK_RV { return reserved ? CKR_ARGUMENTS_BAD : finalize_state(); });
}

CK_RV C_GetInfo(CK_INFO_PTR info) {
  return guarded([&]() -> CK_RV {
    // The temporary lock lasts only for this test. What follows fills in constants and needs no
    // shared state.
    if (!Locked()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!info) return CKR_ARGUMENTS_BAD;
    *info = {};
    info->cryptokiVersion = {2, 40};
    // PKCS#11 text fields have a fixed width, filled up with blanks and without a terminating
    // null, so the size of the field goes along with the text.
    pad_text(info->manufacturerID, sizeof info->manufacturerID, "Tavolet");
    info->flags = 0;
    pad_text(info->libraryDescription, sizeof info->libraryDescription, "Tavolet phone signing");
    info->libraryVersion = library_version;
    return CKR_OK;
  });
}


// Normally called twice: with no list to learn the count, then with a list of that size.
// slot_count_given connects the two calls, so that the second does not refresh the slots and find
// more than the caller made room for.
CK_RV C_GetSlotList(CK_BBOOL token_present, CK_SLOT_ID_PTR slot_list, CK_ULONG_PTR count) {
  return guarded([&]() -> CK_RV {
    bool fresh_count_given = false;
    {
      // The lock is held just for the checks and ends before refresh_slots; the state is then
      // locked and tested anew, since another thread may have finalized the module.
      Locked state;
      if (!state) return CKR_CRYPTOKI_NOT_INITIALIZED;
      if (!count) return CKR_ARGUMENTS_BAD;
      fresh_count_given = slot_list && state->slot_count_given;
    }
    // The list given after a count query is the one counted.
    if (!fresh_count_given) refresh_slots();
    Locked state;
    if (!state) return CKR_CRYPTOKI_NOT_INITIALIZED;
    // Both kinds of call collect the ids in the same way, so the count given and the list that
    // follows agree as long as the slots and token_present stay the same.
    std::vector<CK_SLOT_ID> ids;
    for (const auto& slot : state->slots)
      if (!token_present || slot.present) ids.push_back(slot.id);
    if (!slot_list) {
      *count = ids.size();
      state->slot_count_given = true;
      return CKR_OK;
    }
    // The earlier count is used up by this call, even when the buffer turns out too short. Another
    // call with a list, without a new count query, refreshes the slots first.
    state->slot_count_given = false;
    // With two matching slots and room for one, the caller gets a count of 2 and no ids at all,
    // not a partial list.
    if (*count < ids.size()) {
      *count = ids.size();
      return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(ids.begin(), ids.end(), slot_list);
    *count = ids.size();
    return CKR_OK;
  });
}

CK_RV C_GetSlotInfo(CK_SLOT_ID slot_id, CK_SLOT_INFO_PTR info) {
  return guarded([&]() -> CK_RV {
    return with_refreshed_slot(slot_id, info, [&](const ModuleState&, const Slot& slot) -> CK_RV {
      *info = {};
      // The device id comes from outside the module, so it goes through outside_text::shown before
      // it becomes part of the description. A slot without an id gets the bare name.
      pad_text(info->slotDescription, sizeof info->slotDescription,
               slot.device_id.empty() ? std::string("Tavolet phone")
                                       : "Tavolet phone " + tavolet::outside_text::shown(slot.device_id));
      pad_text(info->manufacturerID, sizeof info->manufacturerID, "Tavolet");
      // A slot whose phone is away is still described; only the token flag is missing.
      // C_GetTokenInfo refuses such a slot instead.
      info->flags = CKF_REMOVABLE_DEVICE | (slot.present ? CKF_TOKEN_PRESENT : 0);
      info->hardwareVersion = library_version;
      info->firmwareVersion = library_version;
      return CKR_OK;
    });
  });
}

CK_RV C_GetTokenInfo(CK_SLOT_ID slot_id, CK_TOKEN_INFO_PTR info) {
  return guarded([&]() -> CK_RV {
    return with_refreshed_slot(slot_id, info, [&](const ModuleState& state, const Slot& slot) -> CK_RV {
      if (!slot.present) return CKR_TOKEN_NOT_PRESENT;
      // The token may be dereferenced only after the test for presence above.
      const Token& token = *slot.token;
      // Counted by slot number, so sessions opened before the phone was last away are included as
      // long as they have not been closed.
      CK_ULONG sessions = 0;
      for (const auto& [handle, session] : state.sessions)
        if (session.slot == slot_id) ++sessions;
      *info = {};
      pad_text(info->label, sizeof info->label, token.label);
      pad_text(info->manufacturerID, sizeof info->manufacturerID, "Tavolet");
      pad_text(info->model, sizeof info->model, "Phone");
      pad_text(info->serialNumber, sizeof info->serialNumber, token.serial_number);
      // The phone confirms every signature: no PIN, no login, and nothing can be written.
      info->flags = CKF_TOKEN_INITIALIZED | CKF_WRITE_PROTECTED;
      info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
      info->ulSessionCount = sessions;
      info->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
      // C_OpenSession refuses read-write sessions, so there can be none to count.
      info->ulRwSessionCount = 0;
      info->ulMaxPinLen = 0;
      info->ulMinPinLen = 0;
      info->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
      info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
      info->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
      info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
      info->hardwareVersion = library_version;
      info->firmwareVersion = library_version;
      // The flags do not announce a clock on the token, so the time field is left blank.
      std::memset(info->utcTime, ' ', sizeof info->utcTime);
      return CKR_OK;
    });
  });
}

// Answers from the slots as last refreshed and does not ask the bridge itself.
CK_RV C_GetMechanismList(CK_SLOT_ID slot_id, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
  return guarded([&]() -> CK_RV {
    Locked state;
    if (!state) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!count) return CKR_ARGUMENTS_BAD;
    const Slot* slot = state->slot(slot_id);
    if (!slot) return CKR_SLOT_ID_INVALID;
    if (!slot->present) return CKR_TOKEN_NOT_PRESENT;
    // A field size of 0 marks a token without a key that can sign here. It is listed with no
    // mechanisms, which is a valid answer and not an error.
    const CK_ULONG n = slot->token->field_bytes ? signing_mechanisms.size() : 0;
    if (!list) {
      *count = n;
      return CKR_OK;
    }
    if (*count < n) {
      *count = n;
      return CKR_BUFFER_TOO_SMALL;
    }
    std::copy_n(signing_mechanisms.begin(), n, list);
    *count = n;
    return CKR_OK;
  });
}

CK_RV C_GetMechanismInfo(CK_SLOT_ID slot_id, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
  return guarded([&]() -> CK_RV {
    Locked state;
    if (!state) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!info) return CKR_ARGUMENTS_BAD;
    const Slot* slot = state->slot(slot_id);
    if (!slot) return CKR_SLOT_ID_INVALID;
    if (!slot->present) return CKR_TOKEN_NOT_PRESENT;
    // The same condition as in C_GetMechanismList, so a mechanism that is not listed for the token
    // has no information either.
    if (!slot->token->field_bytes || !is_signing_mechanism(type)) return CKR_MECHANISM_INVALID;
    // Signing only (the phone makes the signature), on named prime curves given by
    // uncompressed points, P-256 to P-521.
    info->ulMinKeySize = 256;
    // These sizes are in bits, while field_bytes counts bytes: 521 here corresponds to 66 there.
    info->ulMaxKeySize = 521;
    info->flags = CKF_HW | CKF_SIGN | CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS;
    return CKR_OK;
  });
}

// The slot is checked before the refusal, so a wrong slot number is reported as such and not as
// write protection.
CK_RV C_InitToken(CK_SLOT_ID slot_id, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR) {
  return guarded([&]() -> CK_RV {
    Locked state;
    if (!state) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!state->slot(slot_id)) return CKR_SLOT_ID_INVALID;
    return CKR_TOKEN_WRITE_PROTECTED;
  });
}

CK_RV C_InitPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR, CK_ULONG) {
  return session_answer(session, CKR_TOKEN_WRITE_PROTECTED);
}

CK_RV C_SetPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG) {
  return session_answer(session, CKR_TOKEN_WRITE_PROTECTED);
}

// Works in two steps like C_GetSlotList: checks under a first lock, then a possible refresh
// without it, then the session is made under a second lock.
CK_RV C_OpenSession(CK_SLOT_ID slot_id, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR handle) {
  return guarded([&]() -> CK_RV {
    bool present = false;
    {
      Locked state;
      if (!state) return CKR_CRYPTOKI_NOT_INITIALIZED;
      if (!handle) return CKR_ARGUMENTS_BAD;
      const Slot* slot = state->slot(slot_id);
      if (!slot) return CKR_SLOT_ID_INVALID;
      // PKCS#11 requires this flag in every call and has a code of its own for its absence.
      if (!(flags & CKF_SERIAL_SESSION)) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
      present = slot->present;
    }
    // The bridge is asked only when the phone was not there at the last look, so that one
    // connected since then is found. If it was there, opening a session costs no request.
    if (!present) refresh_slots();
    Locked state;
    if (!state) return CKR_CRYPTOKI_NOT_INITIALIZED;
    const Slot* slot = state->slot(slot_id);
    if (!slot->present) return CKR_TOKEN_NOT_PRESENT;
    // Tested after presence, so a missing phone is reported first, even for a read-write request.
    if (flags & CKF_RW_SESSION) return CKR_TOKEN_WRITE_PROTECTED;
    *handle = state->next_session++;
    // The session takes the slot's token as it is now and starts with neither a search nor a
    // signature under way. The number comes from a counter, so closing a session does not free it
    // for the next one.
    state->sessions.emplace(*handle, Session{slot_id, slot->token, std::nullopt, std::nullopt});
    return CKR_OK;
  });
}

CK_RV C_CloseSession(CK_SESSION_HANDLE handle) {
  return with_session(handle, [&](ModuleState& state, Session&) -> CK_RV {
    // This ends the life of the session reference, so nothing may use it afterwards. A signature
    // already sent to the phone goes on, because finish_signing took its own copy of what it
    // needs.
    state.sessions.erase(handle);
    return CKR_OK;
  });
}

CK_RV C_CloseAllSessions(CK_SLOT_ID slot_id) {
  return guarded([&]() -> CK_RV {
    Locked state;
    if (!state) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!state->slot(slot_id)) return CKR_SLOT_ID_INVALID;
    // Removes the sessions of this slot only, along with their unfinished searches and signatures;
    // those of other slots stay.
    std::erase_if(state->sessions, [&](const auto& entry) { return entry.second.slot == slot_id; });
    return CKR_OK;
  });
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE handle, CK_SESSION_INFO_PTR info) {
  return with_session(handle, [&](ModuleState&, Session& session) -> CK_RV {
    if (!info) return CKR_ARGUMENTS_BAD;
    info->slotID = session.slot;
    // Stays the public state even after C_Login, which records nothing.
    info->state = CKS_RO_PUBLIC_SESSION;
    info->flags = CKF_SERIAL_SESSION;
    info->ulDeviceError = 0;
    return CKR_OK;
  });
}

CK_RV C_GetOperationState(CK_SESSION_HANDLE session, CK_BYTE_PTR, CK_ULONG_PTR) {
  return session_answer(session, CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV C_SetOperationState(CK_SESSION_HANDLE session, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
  return session_answer(session, CKR_FUNCTION_NOT_SUPPORTED);
}

// Some programs log in whatever the token's flags say: accepted, and nothing changes.
CK_RV C_Login(CK_SESSION_HANDLE handle, CK_USER_TYPE user, CK_UTF8CHAR_PTR, CK_ULONG) {
  return with_session(handle, [&](ModuleState&, Session&) -> CK_RV {
    // In PKCS#11 the security officer can log in only when no read-only session exists, and the
    // session used for this call is one.
    if (user == CKU_SO) return CKR_SESSION_READ_ONLY_EXISTS;
    if (user != CKU_USER && user != CKU_CONTEXT_SPECIFIC) return CKR_USER_TYPE_INVALID;
    return CKR_OK;
  });
}

// Succeeds without an earlier login too, since C_Login leaves no trace to check.
CK_RV C_Logout(CK_SESSION_HANDLE handle) { return session_answer(handle, CKR_OK); }

// As with the other calls that go through session_answer, an uninitialized module or an unknown
// session is reported first; the fixed answer comes only after that.
CK_RV C_CreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
  return session_answer(session, CKR_TOKEN_WRITE_PROTECTED);
}

CK_RV C_CopyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
  return session_answer(session, CKR_TOKEN_WRITE_PROTECTED);
}

CK_RV C_DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE) {
  return session_answer(session, CKR_TOKEN_WRITE_PROTECTED);
}

CK_RV C_GetObjectSize(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object, CK_ULONG_PTR size) {
  return with_session(handle, [&](ModuleState&, Session& session) -> CK_RV {
    const TokenObject* o = object_of(session, object);
    if (!o) return CKR_OBJECT_HANDLE_INVALID;
    if (!size) return CKR_ARGUMENTS_BAD;
    *size = 0;
    // The size is the sum of the value lengths alone, without types or headers: values of 3, 1 and
    // 20 bytes give 24. Attributes marked sensitive count with whatever value is stored.
    for (const auto& a : o->attributes) *size += a.value.size();
    return CKR_OK;
  });
}

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes,
                          CK_ULONG count) {
  return with_session(handle, [&](ModuleState&, Session& session) -> CK_RV {
    const TokenObject* o = object_of(session, object);
    if (!o) return CKR_OBJECT_HANDLE_INVALID;
    if (!attributes && count > 0) return CKR_ARGUMENTS_BAD;
    CK_RV rv = CKR_OK;
    // PKCS#11 wants every entry handled even if an earlier one fails, so the loop does not stop at
    // an error. The code returned is that of the last entry that failed, and the caller finds the
    // others by their length field.
    for (auto& wanted : std::span(attributes, count)) {
      const Attribute* a = o->find(wanted.type);
      if (!a || a->sensitive) {
        // This length marks the entry as not delivered. A sensitive attribute exists but is
        // withheld, while an unknown one gets the other code.
        wanted.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        rv = a ? CKR_ATTRIBUTE_SENSITIVE : CKR_ATTRIBUTE_TYPE_INVALID;
      } else if (!wanted.pValue) {
        // Without a buffer the entry is a size query, which succeeds; the caller then allocates
        // and asks again.
        wanted.ulValueLen = a->value.size();
      } else if (wanted.ulValueLen < a->value.size()) {
        wanted.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        rv = CKR_BUFFER_TOO_SMALL;
      } else {
        // An empty vector may have a null data pointer, which memcpy must not be given even for 0
        // bytes.
        if (!a->value.empty()) std::memcpy(wanted.pValue, a->value.data(), a->value.size());
        wanted.ulValueLen = a->value.size();
      }
    }
    return rv;
  });
}

CK_RV C_SetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG) {
  return session_answer(session, CKR_TOKEN_WRITE_PROTECTED);
}

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR match, CK_ULONG count) {
  return with_session(handle, [&](ModuleState&, Session& session) -> CK_RV {
    // A session has one search at a time. It stays active until C_FindObjectsFinal, even after its
    // last handle was given out.
    if (session.find) return CKR_OPERATION_ACTIVE;
    if (!match && count > 0) return CKR_ARGUMENTS_BAD;
    FindOperation find;
    // The whole result is collected here, so C_FindObjects only hands it out and does not match
    // again.
    for (const auto& o : session.token->objects)
      if (o.matches(std::span<const CK_ATTRIBUTE>(match, count))) find.found.push_back(handle_of(session.slot, o.kind));
    session.find = std::move(find);
    return CKR_OK;
  });
}

CK_RV C_FindObjects(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max_count, CK_ULONG_PTR count) {
  return with_session(handle, [&](ModuleState&, Session& session) -> CK_RV {
    if (!session.find) return CKR_OPERATION_NOT_INITIALIZED;
    if (!objects || !count) return CKR_ARGUMENTS_BAD;
    // The position is kept in the session between calls. With three handles found and room for
    // two, successive calls give 2, 1 and 0, and a count of 0 tells the caller that the search is
    // done.
    auto& find = *session.find;
    CK_ULONG n = 0;
    while (n < max_count && find.next < find.found.size()) objects[n++] = find.found[find.next++];
    *count = n;
    return CKR_OK;
  });
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE handle) {
  return with_session(handle, [&](ModuleState&, Session& session) -> CK_RV {
    if (!session.find) return CKR_OPERATION_NOT_INITIALIZED;
    session.find.reset();
    return CKR_OK;
  });
}

// The token's only cryptographic operation is signing, so encryption, decryption and separate
// digests are refused, without looking at their arguments, once the session is known to be valid.
CK_RV C_EncryptInit(CK_SESSION_HANDLE s, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) { return session_answer(s, CKR_FUNCTION_NOT_SUPPORTED); }
CK_RV C_Encrypt(CK_SESSION_HANDLE s, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return session_answer(s, CKR_FUNCTION_NOT_SUPPORTED); }
CK_RV C_EncryptUpdate(CK_SESSION_HANDLE s, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return session_answer(s, CKR_FUNCTION_NOT_SUPPORTED); }
CK_RV C_EncryptFinal(CK_SESSION_HANDLE s, CK_BYTE_PTR, CK_ULONG_PTR) { return session_answer(s, CKR_FUNCTION_NOT_SUPPORTED); }
CK_RV C_DecryptInit(CK_SESSION_HANDLE s, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) { return session_answer(s, CKR_FUNCTION_NOT_SUPPORTED); }
CK_RV C_Decrypt(CK_SESSION_HANDLE s, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return session_answer(s, CKR_FUNCTION_NOT_SUPPORTED); }
CK_RV C_DecryptUpdate(CK_SESSION_HANDLE s, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return session_answer(s, CKR_FUNCTION_NOT_SUPPORTED); }
CK_RV C_DecryptFinal(CK_SESSION_HANDLE s, CK_BYTE_PTR, CK_ULONG_PTR) { return session_answer(s, CKR_FUNCTION_NOT_SUPPORTED); }
CK_RV C_DigestInit(CK_SESSION_HANDLE s, CK_MECHANISM_PTR) { return session_answer(s, CKR_FUNCTION_NOT_SUPPORTED); }
CK_RV C_Digest(CK_SESSION_HANDLE s, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return session_answer(s, CKR_FUNCTION_NOT_SUPPORTED); }
CK_RV C_DigestUpdate(CK_SESSION_HANDLE s, CK_BYTE_PTR, CK_ULONG) { return session_answer(s, CKR_FUNCTION_NOT_SUPPORTED); }
CK_RV C_DigestKey(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE) { return session_answer(s, CKR_FUNCTION_NOT_SUPPORTED); }
CK_RV C_DigestFinal(CK_SESSION_HANDLE s, CK_BYTE_PTR, CK_ULONG_PTR) { return session_answer(s, CKR_FUNCTION_NOT_SUPPORTED); }

CK_RV C_SignInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  return with_session(handle, [&](ModuleState&, Session& session) -> CK_RV {
    // A started signature has to end before another begins. A size query does not end it;
    // finish_signing does so when it takes the operation.
    if (session.sign) return CKR_OPERATION_ACTIVE;
    if (!mechanism) return CKR_ARGUMENTS_BAD;
    const TokenObject* o = object_of(session, key);
    if (!o) return CKR_KEY_HANDLE_INVALID;
    // The handle is good but names some other object, such as one that is not a key, so this code
    // differs from the one for an unknown handle.
    if (o->kind != ObjectKind::private_key) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    if (!is_signing_mechanism(mechanism->mechanism)) return CKR_MECHANISM_INVALID;
    // The mechanisms accepted here take no parameter; a pointer or a length alone is enough to be
    // refused.
    if (mechanism->pParameter || mechanism->ulParameterLen) return CKR_MECHANISM_PARAM_INVALID;
    // The field size goes into the operation, so the signature can be finished later without
    // looking at the token's key again.
    session.sign.emplace(mechanism->mechanism, session.token->field_bytes);
    return CKR_OK;
  });
}

CK_RV C_Sign(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG data_length, CK_BYTE_PTR signature,
             CK_ULONG_PTR signature_length) {
  // A length without data is an error that ends the operation, but an operation must exist for
  // that, so its absence is reported first. Null data of length 0 is allowed and stands for an
  // empty message.
  if (!data && data_length > 0) {
    return with_session(handle, [](ModuleState&, Session& session) {
      if (!session.sign) return CKR_OPERATION_NOT_INITIALIZED;
      session.sign.reset();
      return CKR_ARGUMENTS_BAD;
    });
  }
  return finish_signing(handle, std::span<const uint8_t>(data, data ? data_length : 0), signature, signature_length);
}

CK_RV C_SignUpdate(CK_SESSION_HANDLE handle, CK_BYTE_PTR part, CK_ULONG part_length) {
  return with_session(handle, [&](ModuleState&, Session& session) -> CK_RV {
    if (!session.sign) return CKR_OPERATION_NOT_INITIALIZED;
    if (!part && part_length > 0) {
      session.sign.reset();
      return CKR_ARGUMENTS_BAD;
    }
    // A null part of length 0 is accepted and adds nothing. The update runs under the lock, so two
    // threads cannot change the same operation at once.
    if (part) session.sign->update(std::span<const uint8_t>(part, part_length));
    return CKR_OK;
  });
}

CK_RV C_SignFinal(CK_SESSION_HANDLE handle, CK_BYTE_PTR signature, CK_ULONG_PTR signature_length) {
  // All the data came through C_SignUpdate, so the last part is empty; the rules for size query
  // and short buffer are those of C_Sign.
  return finish_signing(handle, {}, signature, signature_length);
}

// Signatures are made here but not checked; a program verifies them with the public key in
// software of its own.
CK_RV C_SignRecoverInit(CK_SESSION_HANDLE s, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) { return session_answer(s, CKR_FUNCTION_NOT_SUPPORTED); }
CK_RV C_SignRecover(CK_SESSION_HANDLE s, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return session_answer(s, CKR_FUNCTION_NOT_SUPPORTED); }
CK_RV C_VerifyInit(CK_SESSION_HANDLE s, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) { return session_answer(s, CKR_FUNCTION_NOT_SUPPORTED); }
CK_RV C_Verify(CK_SESSION_HANDLE s, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG) { return session_answer(s, CKR_FUNCTION_NOT_SUPPORTED); }
CK_RV C_VerifyUpdate(CK_SESSION_HANDLE s, CK_BYTE_PTR, CK_ULONG) { return session_answer(s, CKR_FUNCTION_NOT_SUPPORTED); }
CK_RV C_VerifyFinal(CK_SESSION_HANDLE s, CK_BYTE_PTR, CK_ULONG) { return session_answer(s, CKR_FUNCTION_NOT_SUPPORTED); }
CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE s, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) { return session_answer(s, CKR_FUNCTION_NOT_SUPPORTED); }
CK_RV C_VerifyRecover(CK_SESSION_HANDLE s, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return session_answer(s, CKR_FUNCTION_NOT_SUPPORTED); }
CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE s, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return session_answer(s, CKR_FUNCTION_NOT_SUPPORTED); }
CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE s, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return session_answer(s, CKR_FUNCTION_NOT_SUPPORTED); }
CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE s, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return session_answer(s, CKR_FUNCTION_NOT_SUPPORTED); }
CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE s, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return session_answer(s, CKR_FUNCTION_NOT_SUPPORTED); }

// Calls that would create a key object report write protection; C_WrapKey creates none, so it is
// answered as not supported.
CK_RV C_GenerateKey(CK_SESSION_HANDLE s, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
  return session_answer(s, CKR_TOKEN_WRITE_PROTECTED);
}
CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE s, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR, CK_ULONG,
                        CK_OBJECT_HANDLE_PTR, CK_OBJECT_HANDLE_PTR) {
  return session_answer(s, CKR_TOKEN_WRITE_PROTECTED);
}
CK_RV C_WrapKey(CK_SESSION_HANDLE s, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) {
  return session_answer(s, CKR_FUNCTION_NOT_SUPPORTED);
}
CK_RV C_UnwrapKey(CK_SESSION_HANDLE s, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR,
                  CK_ULONG, CK_OBJECT_HANDLE_PTR) {
  return session_answer(s, CKR_TOKEN_WRITE_PROTECTED);
}
CK_RV C_DeriveKey(CK_SESSION_HANDLE s, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                  CK_OBJECT_HANDLE_PTR) {
  return session_answer(s, CKR_TOKEN_WRITE_PROTECTED);
}

// The token flags in C_GetTokenInfo announce no random number generator, and this code says the
// same.
CK_RV C_SeedRandom(CK_SESSION_HANDLE s, CK_BYTE_PTR, CK_ULONG) { return session_answer(s, CKR_RANDOM_NO_RNG); }
CK_RV C_GenerateRandom(CK_SESSION_HANDLE s, CK_BYTE_PTR, CK_ULONG) { return session_answer(s, CKR_RANDOM_NO_RNG); }
// Both functions are left over from older versions of the standard, which prescribes this fixed
// answer for them.
CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE s) { return session_answer(s, CKR_FUNCTION_NOT_PARALLEL); }
CK_RV C_CancelFunction(CK_SESSION_HANDLE s) { return session_answer(s, CKR_FUNCTION_NOT_PARALLEL); }
CK_RV C_WaitForSlotEvent(CK_FLAGS, CK_SLOT_ID_PTR, CK_VOID_PTR) { return when_initialized(CKR_FUNCTION_NOT_SUPPORTED); }

// Can be called before C_Initialize, as this is how a program that loads the library finds the
// other functions. It therefore takes no lock and tests no state.
CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  // The entries are matched by position, so they must keep the order of CK_FUNCTION_LIST. Many
  // have the same signature, such as C_EncryptInit and C_DecryptInit, and swapping two of those
  // would still compile. The table is static because callers keep the pointer.
  static CK_FUNCTION_LIST functions{
      {2, 40},
      C_Initialize, C_Finalize, C_GetInfo, C_GetFunctionList, C_GetSlotList, C_GetSlotInfo, C_GetTokenInfo,
      C_GetMechanismList, C_GetMechanismInfo, C_InitToken, C_InitPIN, C_SetPIN, C_OpenSession, C_CloseSession,
      C_CloseAllSessions, C_GetSessionInfo, C_GetOperationState, C_SetOperationState, C_Login, C_Logout,
      C_CreateObject, C_CopyObject, C_DestroyObject, C_GetObjectSize, C_GetAttributeValue, C_SetAttributeValue,
      C_FindObjectsInit, C_FindObjects, C_FindObjectsFinal, C_EncryptInit, C_Encrypt, C_EncryptUpdate,
      C_EncryptFinal, C_DecryptInit, C_Decrypt, C_DecryptUpdate, C_DecryptFinal, C_DigestInit, C_Digest,
      C_DigestUpdate, C_DigestKey, C_DigestFinal, C_SignInit, C_Sign, C_SignUpdate, C_SignFinal,
      C_SignRecoverInit, C_SignRecover, C_VerifyInit, C_Verify, C_VerifyUpdate, C_VerifyFinal,
      C_VerifyRecoverInit, C_VerifyRecover, C_DigestEncryptUpdate, C_DecryptDigestUpdate, C_SignEncryptUpdate,
      C_DecryptVerifyUpdate, C_GenerateKey, C_GenerateKeyPair, C_WrapKey, C_UnwrapKey, C_DeriveKey,
      C_SeedRandom, C_GenerateRandom, C_GetFunctionStatus, C_CancelFunction, C_WaitForSlotEvent,
  };
  if (!list) return CKR_ARGUMENTS_BAD;
  *list = &functions;
  return CKR_OK;
}

}  // extern "C"
