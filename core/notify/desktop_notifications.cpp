/*
 * Sends notification texts over one session bus connection shared by all notifications of a
 * DesktopNotifications. show() posts to the strand, where State either sends the text or keeps it
 * until the running call is answered; the answer's id goes into the next call, so the same
 * notification is updated. Shared counts the running calls, and settled() waits for that count to
 * reach zero or for its time limit.
 */
#if defined(__linux__)
#include "core/notify/desktop_notifications.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/dbus/bus.hpp"
#include "core/util/log.hpp"

namespace tavolet::notify {
namespace {

namespace asio = boost::asio;
using Settled = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

const dbus::MethodTarget notify_method{"org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                       "org.freedesktop.Notifications", "Notify"};
constexpr std::chrono::seconds call_timeout{10};
constexpr const char* application_name = "Tavolet";

}  // namespace

// Everything below lives on the strand.
struct DesktopNotifications::Shared : std::enable_shared_from_this<Shared> {
  explicit Shared(asio::any_io_executor executor) : strand(asio::make_strand(executor)) {}

  dbus::Strand strand;
  std::shared_ptr<dbus::Bus> bus;
  // Not reset after a later success, so at most one failure is logged in the lifetime of this
  // object.
  bool failure_reported = false;
  int in_flight = 0;  // calls sent and not answered yet
  std::vector<std::shared_ptr<Settled>> settled_waiters;

  void answered() {
    if (--in_flight > 0) return;
    // Taking the list out first leaves it empty for waiters that come later.
    for (auto& waiter : std::exchange(settled_waiters, {})) waiter->try_send(boost::system::error_code{});
  }

  void report(const std::string& what) {
    if (failure_reported) return;
    failure_reported = true;
    log::get("notify")->debug("desktop notifications unavailable: {}", what);
  }

  // Opens the bus on first use and returns null when that fails; bus then stays empty, so the next
  // notification tries again.
  dbus::Bus* connection() {
    if (bus) return bus.get();
    // The bus belongs to this object, so a strong pointer in its callback would form a cycle and
    // keep both alive.
    std::weak_ptr<Shared> weak = weak_from_this();
    auto opened = dbus::Bus::open(dbus::Bus::Kind::session, strand, {}, nullptr, [weak](const std::string& reason) {
      if (auto self = weak.lock()) {
        self->bus.reset();  // opened again for the next notification
        self->report(reason);
      }
    });
    if (!opened) {
      report(opened.error().message);
      return nullptr;
    }
    bus = std::move(*opened);
    return bus.get();
  }
};

struct DesktopNotification::State : std::enable_shared_from_this<State> {
  explicit State(std::shared_ptr<DesktopNotifications::Shared> shared) : shared(std::move(shared)) {}

  std::shared_ptr<DesktopNotifications::Shared> shared;
  uint32_t id = 0;  // the service's id once it answered: later texts replace it
  bool in_flight = false;
  // Only the latest waiting text is kept: if B and C arrive while A is unanswered, C overwrites B
  // and B is not sent.
  std::optional<Notice> next;

  // Without a bus the text is dropped and neither in-flight mark is set, so settled() does not
  // wait for it.
  void send(Notice notice) {
    dbus::Bus* bus = shared->connection();
    if (!bus) return;
    in_flight = true;
    ++shared->in_flight;
    // An id of 0 asks the service for a new notification, any other id replaces that one; the
    // final -1 leaves the expiry time to the service.
    auto call = bus->call<uint32_t>(
        notify_method, call_timeout,
        [](sdbus::MethodReply& reply) {
          uint32_t id = 0;
          reply >> id;
          return id;
        },
        std::string(application_name), id, std::string(), notice.summary, notice.body, std::vector<std::string>(),
        std::map<std::string, sdbus::Variant>(), int32_t{-1});
    // The coroutine holds self, so the state outlives a DesktopNotification dropped before the
    // answer. It runs on the strand, so it needs no lock for the fields it changes.
    asio::co_spawn(
        shared->strand,
        [self = shared_from_this(), call = std::move(call)]() mutable -> asio::awaitable<void> {
          auto answered = co_await call.reply();
          // Cleared before the waiting text is sent, because send() sets it again for the new
          // call.
          self->in_flight = false;
          if (answered) self->id = *answered;
          else self->shared->report(answered.error().message);
          // Must come before answered(): with one call running, the count goes 1, 2, 1. The other
          // way round it would touch 0 and wake the waiters of settled() while a text is still to
          // be sent.
          if (self->next) self->send(*std::exchange(self->next, std::nullopt));
          self->shared->answered();
        },
        asio::detached);
  }

  void show(Notice notice) {
    if (in_flight) next = std::move(notice);
    else send(std::move(notice));
  }
};

void DesktopNotification::show(Notice notice) {
  asio::post(state_->shared->strand, [state = state_, notice = std::move(notice)]() mutable {
    state->show(std::move(notice));
  });
}

// The constructor is private, which rules out std::make_shared here.
std::shared_ptr<DesktopNotifications> DesktopNotifications::create(asio::any_io_executor executor) {
  return std::shared_ptr<DesktopNotifications>(new DesktopNotifications(std::make_shared<Shared>(std::move(executor))));
}

DesktopNotification DesktopNotifications::open() { return DesktopNotification(std::make_shared<DesktopNotification::State>(shared_)); }

asio::awaitable<bool> DesktopNotifications::settled(std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  // Room for one message lets try_send() succeed even before the receive below has started. Shared
  // ownership keeps the channel valid in settled_waiters when the limit passes first.
  auto waiter = std::make_shared<Settled>(executor, 1);
  // Behind every show() posted before this.
  asio::post(shared_->strand, [shared = shared_, waiter] {
    if (shared->in_flight == 0) waiter->try_send(boost::system::error_code{});
    else shared->settled_waiters.push_back(waiter);
  });
  asio::steady_timer timer(executor, limit);
  // Whichever finishes first cancels the other; index 0 is the channel, so the result is true only
  // when the calls were settled.
  auto first = co_await (waiter->async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
  co_return first.index() == 0;
}

}  // namespace tavolet::notify
#endif
