/*
 * Drives the pairing dialog on the UI thread while the pairings run on the runtime. Each start()
 * takes a new id, which the attempt's callbacks carry back through inbox_; step, question, paired
 * and finish compare it with shown_ or cancelled_ before touching the dialog. An attempt stays in
 * running_ until its finish() has run, so a cancelled one may still be winding down while the next
 * is shown.
 */
#include "app/pair_flow.hpp"

#include <chrono>
#include <future>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/qr_image.hpp"
#include "app/window/pair_dialog_model.hpp"
#include "core/notify/desktop_notifications.hpp"
#include "core/pair/qr.hpp"
#include "core/util/log.hpp"

namespace tavolet {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// How long the end of the pairings may take to reach bluetoothd and the notification
// service once the window has closed.
constexpr auto settle_limit = 3s;

QString qt(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

PairFlow::PairFlow(PcListWindow& window, std::filesystem::path data_dir, asio::any_io_executor runtime,
                   pair::SessionSettings settings)
    : window_(window), data_dir_(std::move(data_dir)), runtime_(std::move(runtime)), settings_(std::move(settings)) {
  // Filled in once, so that each attempt and the final settle() are given the same object.
  if (!settings_.notifications) settings_.notifications = notify::DesktopNotifications::create(runtime_);
  window_.set_pair_new_device([this] { open(); });
  window_.pairing().set_handlers({
      .cancel = [this] { cancel(); },
      .try_again = [this] { start(); },
      .close = [this] { close(); },
      .answer = [this](bool replace) { answer(replace); },
  });
}

PairFlow::~PairFlow() {
  // The window outlives this object and its handlers capture `this`, so they are taken out first.
  window_.set_pair_new_device({});
  window_.pairing().set_handlers({});
  if (next_id_ == 0) return;
  // All are cancelled before any is waited for, and the waits share one deadline: several attempts
  // take 3 s together, not 3 s each. Outcomes posted meanwhile stay queued, as this thread is not
  // in its event loop, so running_ does not change under the loops.
  for (const auto& [id, attempt] : running_) attempt->cancel();
  const auto until = std::chrono::steady_clock::now() + settle_limit;
  for (const auto& [id, attempt] : running_) attempt->wait_ended(until);
  // settle() is given 3 s and its return is awaited for at most 6 s, so that closing cannot hang
  // here; with the wait above that makes about 9 s at worst.
  asio::co_spawn(runtime_, pair::settle(settings_.notifications, settle_limit), asio::use_future).wait_for(2 * settle_limit);
}

void PairFlow::open() {
  if (window_.pairing().open()) return;
  start();
}

void PairFlow::start() {
  const std::uint64_t id = ++next_id_;
  shown_ = id;
  // Forgets an attempt cancelled earlier. If 1 was cancelled and 2 starts now, follows(1) is false
  // and a late outcome of 1 cannot replace the new code.
  cancelled_ = 0;
  auto session = pair::Session::start(data_dir_, settings_);
  auto symbol = session ? pair::encode_qr(session->code().text) : std::unexpected(session.error());
  // No entry is made in running_ on this path, so a later cancel() or answer() finds no attempt
  // and only the dialog is affected.
  if (!symbol) {
    log::get("desktop")->error("Cannot pair a phone: {}", symbol.error().message);
    window_.pairing().show_failed(qt(symbol.error().message));
    return;
  }
  window_.pairing().show_code(qt(session->code().text), qr_image(*symbol), session->expires_at());

  // The callbacks run on the runtime and must not use `this` there; they only pack it into work
  // for the UI thread, which is dropped once inbox_ is gone.
  auto send = inbox_.sender();
  PairAttempt::Callbacks callbacks;
  callbacks.on_step = [this, id, send](pair::Step s) { send([this, id, s] { step(id, s); }); };
  callbacks.on_recorded = [this, id, send](const pair::Paired& phone) {
    send([this, id, phone] { paired(id, phone); });
  };
  callbacks.on_question = [this, id, send](std::optional<pair::Replacement> replacement) {
    send([this, id, replacement = std::move(replacement)] { question(id, replacement); });
  };
  callbacks.ended = [this, id, send](Result<pair::Paired> outcome) {
    send([this, id, outcome = std::move(outcome)] { finish(id, outcome); });
  };
  // The run may finish before this insertion, but its finish() is queued for this same thread and
  // so cannot look for the entry too early.
  running_.emplace(id, PairAttempt::start(runtime_, std::move(*session), std::move(callbacks)));
}

// The dialog closes at once; should the record have been written before the
// cancellation reached the run, "Paired" comes back with the run's outcome.
void PairFlow::cancel() {
  if (auto attempt = running_.find(shown_); attempt != running_.end()) {
    attempt->second->cancel();
    cancelled_ = shown_;
  }
  shown_ = 0;
  window_.pairing().close();
}

// Unlike cancel(), this stops no attempt and forgets both ids, so nothing that arrives later
// reopens the dialog.
void PairFlow::close() {
  shown_ = 0;
  cancelled_ = 0;
  window_.pairing().close();
}

void PairFlow::answer(bool replace) {
  if (auto attempt = running_.find(shown_); attempt != running_.end()) attempt->second->answer(replace);
}

void PairFlow::step(std::uint64_t id, pair::Step step) {
  if (id == shown_ && window_.pairing().phase() == "pairing") window_.pairing().show_status(pair::step_text(step));
}

void PairFlow::question(std::uint64_t id, const std::optional<pair::Replacement>& replacement) {
  if (id != shown_) return;
  if (replacement) window_.pairing().show_question(qt(pair::question_text(*replacement)));
  else window_.pairing().end_question();
}

// Reached from on_recorded and again from finish(). After attempt 4 was cancelled, shown_ is 0 and
// cancelled_ is 4; the first call makes them 4 and 0, so the second still passes follows(). If the
// user closes the dialog in between, both are 0 and the second does nothing.
void PairFlow::paired(std::uint64_t id, const pair::Paired& phone) {
  if (!follows(id)) return;
  shown_ = id;
  cancelled_ = 0;
  window_.pairing().show_paired(qt(pair::paired_text(phone)));
}

void PairFlow::finish(std::uint64_t id, const Result<pair::Paired>& outcome) {
  running_.erase(id);
  if (!follows(id)) return;
  if (outcome) {
    paired(id, *outcome);
  } else if (id == cancelled_) {
    cancelled_ = 0;  // its dialog is closed already
  } else {
    window_.pairing().show_failed(qt(outcome.error().message));
  }
}

}  // namespace tavolet
