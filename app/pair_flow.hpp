#pragma once
// What "+ Pair New Device" does: opens the pairing dialog on a fresh code and runs
// that pairing on the runtime, one at a time (a click while the dialog is open does
// nothing). The dialog follows the pairing's steps; before a phone paired before with
// another key is replaced it asks ("<new> replaces <old>, paired <date>. Replace?",
// default No); once the phone is in devices.json it says "Paired <name>" (the row comes
// with the store's reading of the file), on a failure or an expired code the reason,
// and "Try again" draws a new code. Cancel, Escape or closing the dialog cancel the
// pairing at once: the scan stops, the phone is let go, nothing is written; a pairing
// whose record was written before the cancellation reached it still shows "Paired".
// Belongs to the UI thread; the window must outlive it. Destroyed (the window closed),
// it cancels what still runs and waits, within a few seconds, until it has ended and
// the Bluetooth sessions and notifications it opened have settled.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>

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
  void answer(bool replace);
  void step(std::uint64_t id, pair::Step step);
  void question(std::uint64_t id, const std::optional<pair::Replacement>& replacement);
  void paired(std::uint64_t id, const pair::Paired& phone);
  void finish(std::uint64_t id, const Result<pair::Paired>& outcome);
  // Whether the dialog speaks for this attempt: the one it shows, or the one it was
  // cancelled on while its outcome may still be a pairing.
  bool follows(std::uint64_t id) const { return id != 0 && (id == shown_ || id == cancelled_); }

  PcListWindow& window_;
  std::filesystem::path data_dir_;
  boost::asio::any_io_executor runtime_;
  pair::SessionSettings settings_;
  std::uint64_t next_id_ = 0;
  std::uint64_t shown_ = 0;      // the attempt the dialog follows; 0: none
  std::uint64_t cancelled_ = 0;  // the attempt last cancelled from the dialog, until it has ended
  std::map<std::uint64_t, std::shared_ptr<PairAttempt>> running_;  // not ended yet, by id
  UiInbox inbox_;
};

}  // namespace tavolet
