#pragma once
// One pairing from code to record. start() loads (or makes) the desktop key, reads the
// computer's name and draws a fresh code; run() carries the pairing conversation on the
// pairing road: it finds the phone that scanned the code (passing over any other
// peripheral that shows the code's tag), writes the request, collects and judges the
// reply, asks the user before a phone paired before with another key is replaced,
// writes devices.json, tells the phone the outcome and disconnects. A code serves one
// run, within its lifetime.
//
// Logged on "pair": one info line per outcome ("Paired <name> (<device_id>)",
// "Pairing failed: <message>", "Pairing cancelled"), a warning when the phone was not
// told, a debug line per step. Neither the code's secret, its text, a label nor a mac
// is ever logged.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/ble/central.hpp"
#include "core/notify/desktop_notifications.hpp"
#include "core/pair/code.hpp"
#include "core/pair/desktop_key.hpp"
#include "core/store/device_addition.hpp"
#include "core/store/device_store.hpp"
#include "core/util/async_mutex.hpp"
#include "core/util/error.hpp"

namespace tavolet::pair {

struct SessionSettings {
  ble::ManagerFactory open_manager;  // empty: the platform's Bluetooth backend
  std::chrono::milliseconds code_lifetime{std::chrono::minutes(5)};
  // Connect, services and notifications on, for each attempt; a peripheral whose
  // connection fails this many times for one code is passed over.
  std::chrono::milliseconds connect_limit{std::chrono::seconds(30)};
  int connect_attempts = 3;
  std::chrono::milliseconds wait_signal_limit{std::chrono::seconds(10)};  // from the request's write
  std::chrono::milliseconds reply_limit{std::chrono::seconds(120)};       // from the wait signal
  std::chrono::milliseconds question_limit{std::chrono::seconds(45)};     // then the answer is No
  std::chrono::milliseconds outcome_limit{std::chrono::seconds(60)};      // from the whole reply
  // Null: the user's desktop, opened by run().
  std::shared_ptr<notify::DesktopNotifications> notifications;
  // The running program's store, read again from devices.json under its mutex once the
  // record is written (the file's watch may not see the change); null: none.
  std::shared_ptr<AsyncMutex<DeviceStore>> store;
};

enum class Step {
  waiting_for_phone,
  connecting,
  passed_over,  // a peripheral with the code's tag was not the phone; said once per run
  waiting_for_confirmation,
  reconnecting,  // the phone's link dropped before its reply was whole
};

// What the programs show for each step.
const char* step_text(Step step);

// A phone paired before under the same deviceId, with another key (or a certificate
// that cannot be read): the user is asked before its entry is replaced.
struct Replacement {
  std::string device_id;
  std::string new_name;  // the new certificate's common name, else the device_id; fit for one line
  std::string old_name;  // the old one's, likewise
  std::optional<std::chrono::sys_seconds> old_paired_at;
};

// "<new name> replaces <old name>, paired <date>. Replace?" (the local date, as the
// window's rows show it; without ", paired <date>" when the old entry has no time).
std::string question_text(const Replacement& replacement);

// True: replace. The session cancels it (Asio) once the question's time has run out
// (the answer is then No) or the pairing is cancelled; it must end promptly then.
using AskReplace = std::function<boost::asio::awaitable<bool>(Replacement)>;

struct Paired {
  std::string device_id;
  std::string common_name;  // the certificate's, else the device_id; fit for one line
  Addition addition;        // appended, or replaced in place (paired before)
  bool renewed = false;     // paired before with the same key: a renewed certificate, no question asked
  // The paired outcome was written to the phone (the phone's stack took it). In
  // on_recorded, before that write, still true.
  bool phone_told = true;
};

// "Paired <name>", then " (certificate renewed)", then "; the phone was not told".
std::string paired_text(const Paired& paired);

struct RunHooks {
  std::function<void(Step)> on_step;  // each change of step
  AskReplace ask_replace;             // empty: every such question is answered No
  // Once the record is written, before the phone is told and disconnected.
  std::function<void(const Paired&)> on_recorded;
};

inline constexpr const char* cancelled_message = "Pairing cancelled";

// Whether a run's error is its cancellation.
bool is_cancelled(const Error& error);

class Session {
 public:
  // The data directory must exist. Fails when the desktop key cannot be used (the
  // message names .desktop_key) or the system's random source fails.
  static Result<Session> start(const std::filesystem::path& data_dir, SessionSettings settings = {});

  Session(Session&&) = default;
  Session& operator=(Session&&) = default;
  ~Session();

  const PairingCode& code() const { return code_; }
  const std::string& computer_name() const { return computer_name_; }
  // The code's end unless its pairing ends first.
  std::chrono::system_clock::time_point expires_at() const { return expires_at_; }

  // The pairing. Errors: the road's and the pairing core's messages, "The phone
  // declined: <text>", the message of a refused outcome, "The phone paired before was
  // kept", "The pairing code was used already" on a second run. Cancelled (Asio), it
  // stops the scan, lets go of the phone and writes nothing: cancelled_message. Once
  // the record is written the pairing counts as done: a cancellation while the phone
  // is told or disconnected still gives Paired. The session must outlive the run.
  boost::asio::awaitable<Result<Paired>> run(RunHooks hooks);

 private:
  struct Conversation;
  Session() = default;

  std::filesystem::path data_dir_;
  SessionSettings settings_;
  std::shared_ptr<const DesktopKey> key_;
  std::string computer_name_;
  PairingCode code_{};
  std::chrono::steady_clock::time_point find_until_;
  std::chrono::system_clock::time_point expires_at_;
  bool used_ = false;
};

// For a program about to exit once its pairings have ended: waits, within `limit`
// each, until their Bluetooth sessions have let go of the stack and the notifications
// (null: none) have been sent.
boost::asio::awaitable<void> settle(std::shared_ptr<notify::DesktopNotifications> notifications,
                                    std::chrono::milliseconds limit);

}  // namespace tavolet::pair
