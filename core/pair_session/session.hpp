#pragma once
// One pairing from code to record. start() loads (or makes) the desktop key, reads the
// computer's name and draws a fresh code; run() finds the phone that scanned it on the
// pairing road, writes the pair request, collects and checks the reply, adds the phone
// to devices.json as soon as the checks pass (before the phone is disconnected, which
// BlueZ answers seconds later), tells the desktop "Phone paired: <name>", then
// disconnects. A code serves one run, within its lifetime.
//
// Logged on "pair": one info line per outcome ("Paired <name> (<device_id>)",
// "Pairing failed: <message>", "Pairing cancelled"), a debug line per step. Neither
// the code's secret nor its text is ever logged.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/ble/link_settings.hpp"
#include "core/ble/pairing_road.hpp"
#include "core/notify/desktop_notifications.hpp"
#include "core/pair/code.hpp"
#include "core/store/device_addition.hpp"
#include "core/util/error.hpp"

namespace tavolet::pair {

struct SessionSettings {
  ble::LinkSettings link;  // only its backend (open_manager) is used; empty: the platform's
  std::chrono::milliseconds code_lifetime{std::chrono::minutes(5)};
  std::chrono::milliseconds connect_limit{std::chrono::seconds(30)};
  std::chrono::milliseconds reply_limit{std::chrono::seconds(60)};
  // Null: the user's desktop, opened by run().
  std::shared_ptr<notify::DesktopNotifications> notifications;
};

struct Paired {
  std::string device_id;
  std::string common_name;  // the certificate's, else the device_id; fit for one line
  Addition addition;        // appended, or replaced in place (paired before)
};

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

  // The pairing, reporting each step of the road (waiting for the phone, connecting,
  // waiting for confirmation). Errors: the road's and the pair core's messages as they
  // are, "The pairing code was used already" on a second run. Cancelled (Asio), it
  // stops the scan, lets go of the phone and writes nothing: "Pairing cancelled".
  // Once the record is written the pairing counts as done: `on_recorded` hears of it at
  // once, before the phone's Disconnect (which BlueZ answers seconds later), and a
  // cancellation while the phone is being disconnected still gives Paired. The session
  // must outlive the run.
  boost::asio::awaitable<Result<Paired>> run(std::function<void(ble::PairingStep)> on_step,
                                             std::function<void(const Paired&)> on_recorded = {});

 private:
  Session() = default;

  std::filesystem::path data_dir_;
  SessionSettings settings_;
  std::string jwk_;
  std::string computer_name_;
  PairingCode code_{};
  std::chrono::steady_clock::time_point find_until_;
  std::chrono::system_clock::time_point expires_at_;
  bool used_ = false;
};

// What the programs show for each step of the road.
const char* step_text(ble::PairingStep step);

// For a program about to exit once its pairings have ended: waits, within `limit`
// each, until their Bluetooth sessions have let go of the stack and the notifications
// (null: none) have been sent.
boost::asio::awaitable<void> settle(std::shared_ptr<notify::DesktopNotifications> notifications,
                                    std::chrono::milliseconds limit);

}  // namespace tavolet::pair
