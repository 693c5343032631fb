#include "core/pair_session/session.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <openssl/crypto.h>

#include "core/ble/link_steps.hpp"
#include "core/ble/pairing_road.hpp"
#include "core/cert/certificate.hpp"
#include "core/notify/markup.hpp"
#include "core/pair/computer_name.hpp"
#include "core/pair/outcome.hpp"
#include "core/pair/reply_check.hpp"
#include "core/pair/reply_pieces.hpp"
#include "core/pair/request.hpp"
#include "core/pair/same_key.hpp"
#include "core/pair/text.hpp"
#include "core/pair/wait_signal.hpp"
#include "core/store/device_file.hpp"
#include "core/store/pairing_date.hpp"
#include "core/util/log.hpp"

namespace tavolet::pair {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using ble::PairingRoad;

constexpr std::size_t shown_name_max_bytes = 256;
constexpr auto reconnect_pace = std::chrono::seconds(1);  // at most one attempt a second
// What the phone hears when its reply passed every check but the record could not be written.
constexpr const char* not_recorded_text = "The computer could not record the pairing";
constexpr const char* kept_text = "The phone paired before was kept";

bool is_cancellation(const boost::system::system_error& e) { return e.code() == asio::error::operation_aborted; }

std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::chrono::milliseconds until_now(Clock::time_point until) {
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()),
                  std::chrono::milliseconds(0));
}

// Takes the request's secret copy with it.
struct WipedExchange {
  Exchange exchange;
  ~WipedExchange() { OPENSSL_cleanse(exchange.secret.data(), exchange.secret.size()); }
};

std::string shown_name(const std::vector<uint8_t>& certificate_der, std::string_view device_id) {
  auto certificate = cert::read_certificate(certificate_der);
  std::string name = shown_line(certificate ? certificate->common_name.value_or("") : "", shown_name_max_bytes);
  return name.empty() ? shown_line(device_id, shown_name_max_bytes) : name;
}

}  // namespace

const char* step_text(Step step) {
  switch (step) {
    case Step::waiting_for_phone: return "Waiting for the phone…";
    case Step::connecting: return "Connecting to the phone…";
    case Step::passed_over: return "A device that had not scanned this code was passed over; waiting for the phone…";
    case Step::waiting_for_confirmation: return "Waiting for confirmation on the phone…";
    case Step::reconnecting: return "The phone's link dropped; connecting to it again…";
  }
  return "";
}

std::string question_text(const Replacement& replacement) {
  std::string text = replacement.new_name + " replaces " + replacement.old_name;
  if (replacement.old_paired_at) text += ", paired " + local_date(*replacement.old_paired_at);
  return text + ". Replace?";
}

std::string paired_text(const Paired& paired) {
  std::string text = "Paired " + paired.common_name;
  if (paired.renewed) text += " (certificate renewed)";
  if (!paired.phone_told) text += "; the phone was not told";
  return text;
}

bool is_cancelled(const Error& error) { return error.message == cancelled_message; }

asio::awaitable<void> settle(std::shared_ptr<notify::DesktopNotifications> notifications,
                             std::chrono::milliseconds limit) {
  co_await ble::platform_sessions_ended(limit);
  if (notifications) co_await notifications->settled(limit);
}

Result<Session> Session::start(const std::filesystem::path& data_dir, SessionSettings settings) {
  auto key = DesktopKey::load_or_create(data_dir);
  if (!key) return std::unexpected(key.error());
  Session session;
  session.data_dir_ = data_dir;
  session.settings_ = std::move(settings);
  session.key_ = std::make_shared<const DesktopKey>(std::move(*key));
  session.computer_name_ = pair::computer_name();
  auto code = new_code(session.key_->jwk(), session.computer_name_);
  if (!code) return std::unexpected(code.error());
  session.code_ = std::move(*code);
  session.find_until_ = Clock::now() + session.settings_.code_lifetime;
  session.expires_at_ = std::chrono::system_clock::now() +
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(session.settings_.code_lifetime);
  log::get("pair")->debug("Pairing code made for the computer name \"{}\", valid for {}", session.computer_name_,
                          ble::seconds_text(session.settings_.code_lifetime));
  return session;
}

Session::~Session() {
  OPENSSL_cleanse(code_.secret.data(), code_.secret.size());
  OPENSSL_cleanse(code_.text.data(), code_.text.size());
}

// One run's conversation with the peripherals that show the code's tag, then with the
// phone that scanned it. Owns the road: releasing it lets go of the stack.
struct Session::Conversation {
  Session& session;
  const Exchange& exchange;
  RunHooks& hooks;
  std::shared_ptr<spdlog::logger> log = log::get("pair");
  const SessionSettings& settings = session.settings_;
  std::optional<Step> shown{};
  bool said_passed_over = false;
  std::unique_ptr<PairingRoad> road{};
  ReplyPieces pieces{};
  std::optional<Paired> recorded{};  // once devices.json holds the phone

  void step(Step next) {
    if (shown == next) return;
    shown = next;
    log->debug("{}", step_text(next));
    if (hooks.on_step) hooks.on_step(next);
  }

  Result<Paired> failed(Error error) {
    log->info("Pairing failed: {}", error.message);
    return std::unexpected(std::move(error));
  }

  // Why the connected peripheral is not the phone that scanned the code; nothing when
  // it is (it sent a valid wait signal within the limit of the request's write).
  // Pieces of a reply that come before the wait signal are kept.
  asio::awaitable<std::optional<std::string>> not_this_phone() {
    const auto until = Clock::now() + settings.wait_signal_limit;
    auto request = bytes_of(exchange.request);
    if (auto written = co_await road->write(std::move(request), until); !written)
      co_return written.error().message;
    for (;;) {
      auto next = co_await road->next(until);
      if (!next) co_return next.error().message;
      if (next->kind == PairingRoad::Next::Kind::timed_out)
        co_return "no wait signal within " + ble::seconds_text(settings.wait_signal_limit) + " of the request";
      if (next->kind == PairingRoad::Next::Kind::link_lost) co_return "its link dropped before a wait signal";
      switch (read_wait_signal(exchange, next->value)) {
        case WaitSignal::valid: co_return std::nullopt;
        case WaitSignal::forged: co_return "a wait signal that was not made with this code";
        case WaitSignal::not_one: break;
      }
      if (auto kept = pieces.add(next->value); !kept)
        co_return "a notification that is no wait signal and no piece of a reply";
      log->debug("A piece of the reply came before the wait signal: kept");
    }
  }

  // Scans until a peripheral with the code's tag proves it holds the code; the road is
  // then connected to it. A peripheral that does not, or whose connection fails
  // settings.connect_attempts times, is passed over for the rest of the run: it is let
  // go without waiting for the stack and the scan starts again.
  asio::awaitable<Result<void>> find_this_phone() {
    std::set<std::string> passed_over;
    std::map<std::string, int> failures;
    Step scanning = Step::waiting_for_phone;
    for (;;) {
      auto opened = co_await PairingRoad::open(settings.open_manager);
      if (!opened) co_return std::unexpected(opened.error());
      road = std::move(*opened);
      if (auto scanned = co_await road->scan(); !scanned) co_return std::unexpected(scanned.error());
      step(scanning);
      auto found = co_await road->find(session.code_.tag, passed_over, session.find_until_);
      if (!found) co_return std::unexpected(found.error());
      const std::string name = *found;
      step(Step::connecting);
      pieces = ReplyPieces();
      std::optional<std::string> pass_over;
      if (auto connected = co_await road->connect(settings.connect_limit); !connected) {
        const int failed = ++failures[name];
        log->debug("Connection to {} failed ({} of {}): {}", name, failed, settings.connect_attempts,
                   connected.error().message);
        if (failed >= settings.connect_attempts) pass_over = connected.error().message;
      } else {
        pass_over = co_await not_this_phone();
        if (!pass_over) {
          log->debug("{} holds the code: it is the phone", name);
          co_return Result<void>{};
        }
      }
      road.reset();
      scanning = Step::waiting_for_phone;
      if (pass_over) {
        passed_over.insert(name);
        log->debug("Passed over {}: {}", name, *pass_over);
        if (!said_passed_over) scanning = Step::passed_over;
        said_passed_over = true;
      }
    }
  }

  // The phone's link dropped: connects to it again while the code is valid and the
  // reply's time runs, at most one attempt a second.
  asio::awaitable<Result<void>> reconnect(Clock::time_point reply_until) {
    step(Step::reconnecting);
    const auto until = std::min(reply_until, session.find_until_);
    asio::steady_timer pace(co_await asio::this_coro::executor);
    for (;;) {
      const auto began = Clock::now();
      if (began >= until) co_return fail("The phone went away before its reply was complete");
      auto connected = co_await road->connect(std::min(settings.connect_limit, until_now(until)));
      if (connected) {
        log->debug("Connected to the phone again");
        co_return Result<void>{};
      }
      log->debug("Not connected to the phone again: {}", connected.error().message);
      pace.expires_at(std::min(began + reconnect_pace, until));
      co_await pace.async_wait(asio::use_awaitable);
    }
  }

  // The pieces until the reply is whole, within the reply limit of the wait signal.
  asio::awaitable<Result<std::string>> collect_reply() {
    step(Step::waiting_for_confirmation);
    const auto until = Clock::now() + settings.reply_limit;
    while (!pieces.complete()) {
      auto next = co_await road->next(until);
      if (!next) co_return std::unexpected(next.error());
      if (next->kind == PairingRoad::Next::Kind::timed_out)
        co_return fail("The phone did not answer within " + ble::seconds_text(settings.reply_limit));
      if (next->kind == PairingRoad::Next::Kind::link_lost) {
        if (auto back = co_await reconnect(until); !back) co_return std::unexpected(back.error());
        // The phone sends its reply again from the first piece on the new link, cut for
        // that link's MTU: what the old link brought is of no use.
        pieces = ReplyPieces();
        step(Step::waiting_for_confirmation);
        continue;
      }
      if (read_wait_signal(exchange, next->value) != WaitSignal::not_one) {
        log->debug("Another wait signal: ignored");
        continue;
      }
      if (auto added = pieces.add(next->value); !added) co_return std::unexpected(added.error());
    }
    co_return pieces.text();
  }

  // Writes an outcome before `until`; false when the phone's stack did not take it.
  asio::awaitable<bool> tell(Result<std::string> outcome, Clock::time_point until, std::string_view what) {
    if (!outcome) {
      log->warn("The {} outcome cannot be made: {}", what, outcome.error().message);
      co_return false;
    }
    auto bytes = bytes_of(*outcome);
    auto written = co_await road->write(std::move(bytes), until);
    if (!written) {
      log->debug("The {} outcome did not reach the phone: {}", what, written.error().message);
      co_return false;
    }
    log->debug("The {} outcome was written", what);
    co_return true;
  }

  // Disconnects the phone and waits for the stack's answer; a cancellation meanwhile
  // leaves the disconnect to the road's release.
  asio::awaitable<void> let_go() {
    try {
      if (auto disconnected = co_await road->disconnect(); !disconnected)
        log->debug("Disconnect failed: {}", disconnected.error().message);
      else
        log->debug("Phone disconnected");
    } catch (const boost::system::system_error& e) {
      if (!is_cancellation(e)) throw;
      log->debug("Disconnect not awaited: the pairing was cancelled after its outcome");
    }
  }

  // Whether the user lets the phone replace the one paired before under its deviceId;
  // No when there is nobody to ask or the question's time runs out.
  asio::awaitable<bool> may_replace(Replacement replacement) {
    if (!hooks.ask_replace) co_return false;
    log->debug("Asking whether {} replaces {}", replacement.new_name, replacement.old_name);
    asio::steady_timer timer(co_await asio::this_coro::executor, settings.question_limit);
    auto answer = co_await ble::before(hooks.ask_replace(std::move(replacement)), timer);
    if (!answer) log->debug("No answer within {}: No", ble::seconds_text(settings.question_limit));
    co_return answer.value_or(false);
  }

  asio::awaitable<Result<Paired>> run() {
    if (auto found = co_await find_this_phone(); !found) co_return failed(found.error());
    auto reply = co_await collect_reply();
    if (!reply) {
      co_await let_go();
      co_return failed(reply.error());
    }
    log->debug("Reply of {} bytes received; checking it", reply->size());
    const auto outcome_until = Clock::now() + settings.outcome_limit;
    auto verdict = judge_reply(exchange, *reply);
    if (!verdict) {
      co_await let_go();
      co_return failed(verdict.error());
    }
    if (auto* declined = std::get_if<Declined>(&*verdict)) {
      co_await let_go();
      co_return failed(Error{"The phone declined: " + declined->text});
    }
    if (auto* refused = std::get_if<Refused>(&*verdict)) {
      auto outcome = refused_outcome(exchange.secret, refused->transcript, refused->message);
      co_await tell(std::move(outcome), outcome_until, "refused");
      co_await let_go();
      co_return failed(Error{refused->message});
    }
    auto& accepted = std::get<Accepted>(*verdict);
    co_return co_await record(accepted, outcome_until);
  }

  asio::awaitable<Result<Paired>> record(const Accepted& accepted, Clock::time_point outcome_until) {
    const PairedPhone& phone = accepted.phone;
    const auto devices_file = session.data_dir_ / "devices.json";
    Paired paired{phone.device_id, phone.common_name, Addition::appended};

    // A phone paired before under this deviceId: the same key renews it, another one
    // replaces it only when the user says so.
    if (auto listed = load_device_file(devices_file)) {
      auto before = std::ranges::find(*listed, phone.device_id, &PairedDevice::device_id);
      if (before != listed->end()) {
        auto same = same_public_key(before->qes_cert_der, phone.certificate_der);
        if (same && *same) {
          paired.renewed = true;
        } else {
          Replacement replacement{phone.device_id, phone.common_name,
                                  shown_name(before->qes_cert_der, before->device_id),
                                  pairing_time(before->paired_at)};
          if (!co_await may_replace(std::move(replacement))) {
            auto outcome = refused_outcome(exchange.secret, accepted.transcript, kept_text);
            co_await tell(std::move(outcome), outcome_until, "refused");
            co_await let_go();
            co_return failed(Error{kept_text});
          }
        }
      }
    }

    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    // A named task: GCC 12 mishandles destructible temporaries inside co_await expressions.
    // Cancelled while it waits for devices.json's lock, it has written nothing.
    auto adding = add_to_device_file(
        devices_file, PairedDevice{phone.device_id, exchange.pc_name, exchange.jwk, phone.certificate_der, now, {}});
    auto added = co_await std::move(adding);
    if (!added) {
      auto outcome = refused_outcome(exchange.secret, accepted.transcript, not_recorded_text);
      co_await tell(std::move(outcome), outcome_until, "refused");
      co_await let_go();
      co_return failed(added.error());
    }
    paired.addition = *added;
    log->debug("Reply accepted; {} devices.json",
               *added == Addition::replaced ? "replaced its entry in" : "appended to");
    auto notifications = settings.notifications;
    if (!notifications) notifications = notify::DesktopNotifications::create(co_await asio::this_coro::executor);
    notifications->open().show(
        notify::Notice{"Phone paired", "Phone paired: " + notify::escape_markup(paired.common_name)});
    log->info("Paired {} ({}){}", paired.common_name, paired.device_id,
              paired.renewed ? " (certificate renewed)" : "");
    recorded = paired;
    if (hooks.on_recorded) hooks.on_recorded(paired);

    // The outcome stands whatever happens now; a cancellation only cuts what is left short.
    recorded->phone_told = false;
    try {
      if (settings.store) {
        auto guard = co_await settings.store->lock();
        guard->take(load_device_file(guard->path()));
      }
      auto outcome = paired_outcome(exchange.secret, accepted.transcript, *session.key_);
      recorded->phone_told = co_await tell(std::move(outcome), outcome_until, "paired");
    } catch (const boost::system::system_error& e) {
      if (!is_cancellation(e)) throw;
      log->debug("Cancelled after the record was written");
    }
    if (!recorded->phone_told) log->warn("{}", paired_text(*recorded));
    co_await let_go();
    co_return *recorded;
  }
};

asio::awaitable<Result<Paired>> Session::run(RunHooks hooks) {
  auto log = log::get("pair");
  if (used_) {
    log->info("Pairing failed: The pairing code was used already");
    co_return fail("The pairing code was used already");
  }
  used_ = true;

  auto drawn = new_exchange(code_, key_->jwk(), computer_name_);
  if (!drawn) {
    log->info("Pairing failed: {}", drawn.error().message);
    co_return std::unexpected(drawn.error());
  }
  WipedExchange wiped{std::move(*drawn)};
  Conversation conversation{*this, wiped.exchange, hooks};
  try {
    co_return co_await conversation.run();
  } catch (const boost::system::system_error& e) {
    if (!is_cancellation(e)) throw;
    if (conversation.recorded) co_return *conversation.recorded;
    log->info("{}", cancelled_message);
    co_return fail(cancelled_message);
  }
}

}  // namespace tavolet::pair
