#include "core/pair_session/session.hpp"

#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <openssl/crypto.h>

#include "core/ble/central.hpp"
#include "core/notify/markup.hpp"
#include "core/pair/computer_name.hpp"
#include "core/pair/desktop_key.hpp"
#include "core/pair/record.hpp"
#include "core/pair/reply_pieces.hpp"
#include "core/pair/request.hpp"
#include "core/util/log.hpp"

namespace tavolet::pair {
namespace {

namespace asio = boost::asio;

const char* addition_text(Addition addition) {
  return addition == Addition::replaced ? "replaced its entry in" : "appended to";
}

bool is_cancellation(const boost::system::system_error& e) { return e.code() == asio::error::operation_aborted; }

void wipe(std::string& text) { OPENSSL_cleanse(text.data(), text.size()); }

// Takes the request's secret copy with it.
struct WipedExchange {
  Exchange exchange;
  ~WipedExchange() {
    OPENSSL_cleanse(exchange.secret.data(), exchange.secret.size());
  }
};

}  // namespace

asio::awaitable<void> settle(std::shared_ptr<notify::DesktopNotifications> notifications,
                             std::chrono::milliseconds limit) {
  co_await ble::platform_sessions_ended(limit);
  if (notifications) co_await notifications->settled(limit);
}

const char* step_text(ble::PairingStep step) {
  switch (step) {
    case ble::PairingStep::waiting_for_phone: return "Waiting for the phone…";
    case ble::PairingStep::connecting: return "Connecting to the phone…";
    case ble::PairingStep::waiting_for_confirmation: return "Waiting for confirmation on the phone…";
  }
  return "";
}

Result<Session> Session::start(const std::filesystem::path& data_dir, SessionSettings settings) {
  auto key = DesktopKey::load_or_create(data_dir);
  if (!key) return std::unexpected(key.error());
  Session session;
  session.data_dir_ = data_dir;
  session.settings_ = std::move(settings);
  session.jwk_ = key->jwk();
  session.computer_name_ = pair::computer_name();
  auto code = new_code(session.jwk_, session.computer_name_);
  if (!code) return std::unexpected(code.error());
  session.code_ = std::move(*code);
  session.find_until_ = std::chrono::steady_clock::now() + session.settings_.code_lifetime;
  session.expires_at_ = std::chrono::system_clock::now() +
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(session.settings_.code_lifetime);
  log::get("pair")->debug("Pairing code made for the computer name \"{}\", valid for {} s", session.computer_name_,
                          std::chrono::duration<double>(session.settings_.code_lifetime).count());
  return session;
}

Session::~Session() {
  OPENSSL_cleanse(code_.secret.data(), code_.secret.size());
  wipe(code_.text);
}

asio::awaitable<Result<Paired>> Session::run(std::function<void(ble::PairingStep)> on_step,
                                             std::function<void(const Paired&)> on_recorded) {
  auto log = log::get("pair");
  auto failed = [&](Error error) -> Result<Paired> {
    log->info("Pairing failed: {}", error.message);
    return std::unexpected(std::move(error));
  };
  if (used_) co_return failed(Error{"The pairing code was used already"});
  used_ = true;

  auto drawn = new_exchange(code_, jwk_, computer_name_);
  if (!drawn) co_return failed(drawn.error());
  WipedExchange wiped{std::move(*drawn)};
  const Exchange& exchange = wiped.exchange;
  auto pieces = std::make_shared<ReplyPieces>();

  ble::PairingRoad road;
  road.tag.assign(code_.tag.begin(), code_.tag.end());
  road.request.assign(exchange.request.begin(), exchange.request.end());
  road.take_piece = [pieces](std::span<const uint8_t> piece) { return pieces->add(piece); };
  road.on_step = [&log, on_step = std::move(on_step)](ble::PairingStep step) {
    log->debug("{}", step_text(step));
    if (on_step) on_step(step);
  };
  road.find_until = find_until_;
  road.connect_limit = settings_.connect_limit;
  road.reply_limit = settings_.reply_limit;
  road.open_manager = settings_.link.open_manager;

  Result<ble::CompanionBleClient> phone = fail("");
  try {
    phone = co_await ble::run_pairing_road(std::move(road));
  } catch (const boost::system::system_error& e) {
    if (!is_cancellation(e)) throw;
    log->info("Pairing cancelled");
    co_return fail("Pairing cancelled");
  }
  if (!phone) co_return failed(phone.error());
  const std::string reply = pieces->text();
  log->debug("Reply of {} bytes received; checking it", reply.size());

  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch()).count();
  // A named task: GCC 12 mishandles destructible temporaries inside co_await expressions.
  auto recording = record_reply(exchange, reply, data_dir_ / "devices.json", now);
  Result<Recorded> recorded = fail("");
  try {
    recorded = co_await std::move(recording);
  } catch (const boost::system::system_error& e) {
    // Cancelled while waiting for devices.json's lock: nothing was written.
    if (!is_cancellation(e)) throw;
    log->info("Pairing cancelled");
    co_return fail("Pairing cancelled");
  }
  Result<Paired> outcome = fail("");
  if (recorded) {
    log->debug("Reply accepted; {} devices.json", addition_text(recorded->addition));
    auto notifications = settings_.notifications;
    if (!notifications) notifications = notify::DesktopNotifications::create(co_await asio::this_coro::executor);
    notifications->open().show(
        notify::Notice{"Phone paired", "Phone paired: " + notify::escape_markup(recorded->phone.common_name)});
    log->info("Paired {} ({})", recorded->phone.common_name, recorded->phone.device_id);
    outcome = Paired{recorded->phone.device_id, recorded->phone.common_name, recorded->addition};
    if (on_recorded) on_recorded(*outcome);
  } else {
    outcome = failed(recorded.error());
  }

  // The outcome stands whatever happens to the link now.
  try {
    if (auto disconnected = co_await phone->disconnect(); !disconnected)
      log->debug("Disconnect failed: {}", disconnected.error().message);
    else
      log->debug("Phone disconnected");
  } catch (const boost::system::system_error& e) {
    if (!is_cancellation(e)) throw;
    log->debug("Disconnect not awaited: the pairing was cancelled after its outcome");
  }
  co_return outcome;
}

}  // namespace tavolet::pair
