// tavolet-pair: pairs a phone from a terminal. Shows a pairing code as a QR code and
// as text, follows the pairing step by step and adds the phone to devices.json.
// Exit status: 0 paired, 1 not paired (the reason on standard error), 130 cancelled
// (SIGINT, SIGTERM or SIGHUP). Takes no arguments.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/notify/desktop_notifications.hpp"
#include "core/pair/qr.hpp"
#include "core/pair_session/session.hpp"
#include "core/util/datadir_setup.hpp"
#include "core/util/log.hpp"
#include "core/util/outside_text.hpp"
#include "core/util/program.hpp"
#include "pair/terminal_qr.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tavolet::Result;

constexpr int status_not_paired = 1;
constexpr int status_cancelled = 130;  // as a shell reports a program ended by SIGINT
// How long the end of the pairing may take to reach bluetoothd and the notification
// service before the program exits.
constexpr auto settle_limit = 3s;

void say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The line may quote a phone or the system: shown as outside text.
void complain(const std::string& line) {
  std::fflush(stdout);
  std::fputs(tavolet::outside_text::shown(line).c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

std::string local_time_of_day(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  localtime_r(&t, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M", &local);
  return text;
}

tavolet::pair_program::QrColours qr_colours() {
  const char* no_color = std::getenv("NO_COLOR");
  return no_color && *no_color ? tavolet::pair_program::QrColours::none
                               : tavolet::pair_program::QrColours::explicit_black_on_white;
}

// Runs on a strand, as do the signals' handler and the pairing: the cancellation is
// emitted where the pairing runs.
asio::awaitable<int> pair_phone() {
  auto executor = co_await asio::this_coro::executor;
  asio::signal_set signals(executor, SIGINT, SIGTERM, SIGHUP);

  auto data_dir = tavolet::datadir::prepare();
  if (!data_dir || !data_dir->created) {
    complain(data_dir ? data_dir->created.error().message : data_dir.error().message);
    co_return status_not_paired;
  }
  auto notifications = tavolet::notify::DesktopNotifications::create(executor);
  tavolet::pair::SessionSettings settings;
  settings.notifications = notifications;
  auto session = tavolet::pair::Session::start(data_dir->path, settings);
  if (!session) {
    complain(session.error().message);
    co_return status_not_paired;
  }
  auto symbol = tavolet::pair::encode_qr(session->code().text);
  if (!symbol) {
    complain(symbol.error().message);
    co_return status_not_paired;
  }

  say("Scan this code with the Tavolet app on your phone (valid until " + local_time_of_day(session->expires_at()) +
      "):");
  std::fputs(tavolet::pair_program::draw_qr(*symbol, qr_colours()).c_str(), stdout);
  say("Code: " + session->code().text);

  asio::cancellation_signal cancel;
  int signalled = 0;
  signals.async_wait([&](const boost::system::error_code& error, int number) {
    if (error) return;
    signalled = number;
    cancel.emit(asio::cancellation_type::terminal);
  });
  auto on_step = [](tavolet::ble::PairingStep step) { say(tavolet::pair::step_text(step)); };
  // Said as soon as the phone is in devices.json, not once bluetoothd has answered the
  // Disconnect that follows.
  auto on_recorded = [](const tavolet::pair::Paired& paired) {
    say("Paired " + paired.common_name + " (" + tavolet::outside_text::shown(paired.device_id) + ")");
  };
  Result<tavolet::pair::Paired> outcome =
      co_await asio::co_spawn(executor, session->run(on_step, on_recorded),
                              asio::bind_cancellation_slot(cancel.slot(), asio::use_awaitable));
  signals.cancel();

  // The scan stopped, the phone disconnected and the notification sent before the
  // runtime goes.
  co_await tavolet::pair::settle(notifications, settle_limit);

  if (outcome) co_return 0;
  if (signalled) {
    // The terminal echoed "^C" where the cursor was.
    if (signalled == SIGINT && ::isatty(STDIN_FILENO)) say("");
    complain("Pairing cancelled");
    co_return status_cancelled;
  }
  complain(outcome.error().message);
  co_return status_not_paired;
}

}  // namespace

int main(int argc, char**) {
  if (argc > 1) {
    std::fputs("Usage: tavolet-pair (no arguments)\n", stderr);
    return 2;
  }
  int status = 0;
  int failed = tavolet::run_program([&](tavolet::Runtime& runtime) -> Result<void> {
    status = runtime.block_on(
        asio::co_spawn(asio::make_strand(runtime.executor()), pair_phone(), asio::use_awaitable));
    return {};
  });
  return failed ? failed : status;
}
