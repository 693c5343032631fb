#pragma once
// What "+ Pair New Device" does: opens the pairing dialog on a fresh code and runs
// that pairing on the runtime, one at a time (a click while the dialog is open does
// nothing). The dialog follows the pairing's steps; once the phone is in devices.json
// it says "Paired <name>" (the row comes with the file's change), on a failure or an
// expired code the reason, and "Try again" draws a new code. Cancel, Escape or closing
// the dialog cancel the pairing at once: the scan stops, the phone is let go, nothing
// is written.
// Belongs to the UI thread; the window must outlive it. Destroyed (the window closed),
// it cancels what still runs and waits, within a few seconds, until it has ended and
// the Bluetooth sessions and notifications it opened have settled.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "app/pair_attempt.hpp"
#include "app/ui_inbox.hpp"
#include "app/window/pc_list_window.hpp"
#include "core/pair_session/session.hpp"

namespace tavolet {

class PairFlow {
 public:
  PairFlow(PcListWindow& window, std::filesystem::path data_dir, boost::asio::any_io_executor runtime,
           pair::SessionSettings settings = {});
  ~PairFlow();
  PairFlow(const PairFlow&) = delete;
  PairFlow& operator=(const PairFlow&) = delete;

 private:
  void open();
  void start();
  void cancel();
  void close();
  void step(std::uint64_t id, ble::PairingStep step);
  void paired(std::uint64_t id, const pair::Paired& phone);
  void finish(std::uint64_t id, const Result<pair::Paired>& outcome);

  PcListWindow& window_;
  std::filesystem::path data_dir_;
  boost::asio::any_io_executor runtime_;
  pair::SessionSettings settings_;
  std::uint64_t next_id_ = 0;
  std::uint64_t shown_ = 0;  // the attempt the dialog follows; 0: none
  std::map<std::uint64_t, std::shared_ptr<PairAttempt>> running_;  // not ended yet, by id
  UiInbox inbox_;
};

}  // namespace tavolet
