// tavolet-pair: pairs a phone from a terminal. Shows a pairing code as a QR code and
// as text, follows the pairing step by step, asks before a phone paired before with
// another key is replaced, and adds the phone to devices.json.
// Exit status: 0 paired, 1 not paired (the reason on standard error), 130 cancelled
// (SIGINT, SIGTERM or SIGHUP). Takes no arguments.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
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
// service before the program exits. A test build waits far longer, so that a signal
// that fails to cut the wait short shows as a program that does not end.
#ifndef TAVOLET_PAIR_SETTLE_SECONDS
#define TAVOLET_PAIR_SETTLE_SECONDS 3
#endif
constexpr std::chrono::seconds settle_limit{TAVOLET_PAIR_SETTLE_SECONDS};

// Outside text (names, device ids, the phone's words) fit for a terminal.
std::string shown(std::string_view text) { return tavolet::outside_text::shown(text); }

void say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The line may quote a phone or the system: shown as outside text.
void complain(const std::string& line) {
  std::fflush(stdout);
  std::fputs(shown(line).c_str(), stderr);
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

bool means_yes(std::string answer) {
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  answer.erase(answer.begin(), std::find_if_not(answer.begin(), answer.end(), blank));
  answer.erase(std::find_if_not(answer.rbegin(), answer.rend(), blank).base(), answer.end());
  std::transform(answer.begin(), answer.end(), answer.begin(), [](unsigned char c) { return std::tolower(c); });
  return answer == "y" || answer == "yes";
}

// The replacement question on the terminal, answered by the first line typed after it
// (y or yes: Replace; anything else, an empty line or the end of input: No). No at
// once when standard input is not a terminal. The terminal is read through a
// descriptor of its own, so that standard input is left as it was (blocking) for
// whoever reads it after this program. Cancelled (the question's time ran out, or a
// signal), it ends the prompt's line, but for SIGINT, whose "^C" the caller ends.
asio::awaitable<bool> ask_on_terminal(tavolet::pair::Replacement replacement, const int& signalled) {
  const std::string question = shown(tavolet::pair::question_text(replacement)) + " [y/N] ";
  const char* terminal = ::isatty(STDIN_FILENO) ? ::ttyname(STDIN_FILENO) : nullptr;
  const int fd = terminal ? ::open(terminal, O_RDONLY | O_NOCTTY | O_CLOEXEC) : -1;
  if (fd < 0) {
    say(question + "no (standard input is not a terminal)");
    co_return false;
  }
  asio::posix::stream_descriptor input(co_await asio::this_coro::executor, fd);
  ::tcflush(fd, TCIFLUSH);  // keys typed before the question do not answer it
  std::fputs(question.c_str(), stdout);
  std::fflush(stdout);
  std::string line;
  try {
    for (;;) {
      co_await input.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
      char buffer[256];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) break;  // the end of input (Ctrl-D) or an error: No
      line.append(buffer, static_cast<std::size_t>(n));
      if (line.find('\n') != std::string::npos) break;
    }
  } catch (const boost::system::system_error&) {
    if (signalled != SIGINT) say("");
    throw;
  }
  if (line.find('\n') == std::string::npos) say("");
  co_return means_yes(line.substr(0, line.find('\n')));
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
  tavolet::pair::RunHooks hooks;
  hooks.on_step = [](tavolet::pair::Step step) { say(tavolet::pair::step_text(step)); };
  hooks.ask_replace = [&signalled](tavolet::pair::Replacement replacement) {
    return ask_on_terminal(std::move(replacement), signalled);
  };
  // Said as soon as the phone is in devices.json, not once the phone has been told and
  // bluetoothd has answered the Disconnect that follows.
  hooks.on_recorded = [](const tavolet::pair::Paired& paired) {
    std::string line = "Paired " + paired.common_name + " (" + shown(paired.device_id) + ")";
    if (paired.renewed) line += " (certificate renewed)";
    say(line);
  };
  Result<tavolet::pair::Paired> outcome = co_await asio::co_spawn(
      executor, session->run(std::move(hooks)), asio::bind_cancellation_slot(cancel.slot(), asio::use_awaitable));
  signals.cancel();

  // The scan stopped, the phone disconnected and the notification sent before the
  // runtime goes; a signal now ends this wait at once.
  {
    using namespace asio::experimental::awaitable_operators;
    boost::system::error_code ignored;
    co_await (tavolet::pair::settle(notifications, settle_limit) ||
              signals.async_wait(asio::redirect_error(asio::use_awaitable, ignored)));
  }

  // What the pairing came to decides, not whether a signal came meanwhile.
  if (outcome) {
    if (!outcome->phone_told) complain(tavolet::pair::paired_text(*outcome));
    co_return 0;
  }
  if (tavolet::pair::is_cancelled(outcome.error())) {
    // The terminal echoed "^C" where the cursor was.
    if (signalled == SIGINT && ::isatty(STDIN_FILENO)) say("");
    complain(tavolet::pair::cancelled_message);
    co_return status_cancelled;
  }
  complain(shown(outcome.error().message));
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
