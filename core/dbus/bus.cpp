/*
 * Drives an sd-bus connection from an Asio strand in a loop that feeds itself: pump processes what
 * is pending, arm then waits on the descriptor and the timeout, and either one leads back to pump.
 * kick enters the loop through a posted handler. The loop ends through close, on request, or lost,
 * on a bus error. Both reset connection_, and a null connection_ is what later calls test to see
 * that the bus is gone.
 */
#include "core/dbus/bus.hpp"

#include <poll.h>

#include <boost/asio/bind_executor.hpp>

namespace tavolet::dbus {

std::string error_text(const sdbus::Error& error) {
  return error.getMessage().empty() ? error.getName() : error.getMessage();
}

Result<std::shared_ptr<Bus>> Bus::open(Kind kind, const Strand& strand, const std::string& match_rule,
                                       SignalHandler on_signal, LostHandler on_lost) {
  try {
    auto connection =
        kind == Kind::system ? sdbus::createSystemBusConnection() : sdbus::createSessionBusConnection();
    std::shared_ptr<Bus> bus(new Bus(strand, std::move(connection)));
    bus->on_signal_ = std::move(on_signal);
    bus->on_lost_ = std::move(on_lost);
    Bus* raw = bus.get();
    if (!match_rule.empty()) {
      // The handler holds a raw pointer because the bus owns the match; a shared_ptr here would be
      // a cycle that keeps the bus alive.
      bus->match_ = bus->connection_->addMatch(match_rule, [raw](sdbus::Message& message) {
        if (raw->on_signal_) raw->on_signal_(message);
      });
    }
    // Needs the shared_ptr made above, since start calls shared_from_this; the constructor could
    // not do this.
    bus->start();
    return bus;
  } catch (const sdbus::Error& e) {
    return fail(error_text(e));
  } catch (const boost::system::system_error& e) {
    return fail(e.what());
  }
}

Bus::Bus(const Strand& strand, std::unique_ptr<sdbus::IConnection> connection)
    : strand_(strand),
      connection_(std::move(connection)),
      descriptor_(strand_),
      timer_(strand_) {}

Bus::~Bus() {
  // close() normally ran on the strand; this is the fallback when it could not.
  if (descriptor_.is_open()) descriptor_.release();
}

void Bus::start() {
  descriptor_.assign(connection_->getEventLoopPollData().fd);
  asio::post(strand_, [self = shared_from_this()] { self->pump(); });
}

sdbus::IProxy* Bus::proxy(const MethodTarget& target) {
  if (!connection_) return nullptr;
  // Cached per destination and path. If createProxy throws, the entry stays null and the next call
  // tries again.
  auto& proxy = proxies_[{target.destination, target.path}];
  if (!proxy) proxy = sdbus::createProxy(*connection_, target.destination, target.path);
  return proxy.get();
}

std::string Bus::closed_reason() const { return broken_.empty() ? "D-Bus connection closed" : broken_; }

void Bus::send_no_reply(const MethodTarget& target) {
  try {
    if (auto* to = proxy(target)) to->callMethod(target.member).onInterface(target.interface).dontExpectReply();
  } catch (const sdbus::Error&) {
    // The connection is going away anyway; nothing is waiting for this call.
  }
}

void Bus::close() {
  if (!connection_) return;
  ++timer_generation_;
  timer_.cancel();
  if (descriptor_.is_open()) descriptor_.release();
  // The match and the proxies depend on the connection, so they go first.
  match_.reset();
  proxies_.clear();
  connection_.reset();  // flushes queued messages, then closes
  on_signal_ = nullptr;
  on_lost_ = nullptr;
}

void Bus::kick() {
  if (kicked_ || !connection_) return;
  kicked_ = true;
  asio::post(strand_, [self = shared_from_this()] {
    // Cleared before pump, so that a kick from within it posts a new round; until then, repeated
    // kicks share one.
    self->kicked_ = false;
    self->pump();
  });
}

void Bus::pump() {
  if (!connection_) return;
  try {
    // Drained before waiting, because messages already read into the connection's queue would not
    // make the descriptor readable again.
    while (connection_->processPendingRequest()) {
    }
    if (connection_) arm();
  } catch (const sdbus::Error& e) {
    lost(error_text(e));
  }
}

void Bus::arm() {
  auto poll = connection_->getEventLoopPollData();
  auto self = shared_from_this();
  // arm also runs after each call, so the flag keeps a second wait from being started beside the
  // pending one.
  if ((poll.events & POLLIN) && !read_armed_) {
    read_armed_ = true;
    descriptor_.async_wait(asio::posix::descriptor_base::wait_read,
                           asio::bind_executor(strand_, [self](boost::system::error_code error) {
                             self->read_armed_ = false;
                             if (!error) self->pump();
                           }));
  }
  // Waited for on demand only: a socket is writable most of the time, and a standing wait would
  // spin.
  if ((poll.events & POLLOUT) && !write_armed_) {
    write_armed_ = true;
    descriptor_.async_wait(asio::posix::descriptor_base::wait_write,
                           asio::bind_executor(strand_, [self](boost::system::error_code error) {
                             self->write_armed_ = false;
                             if (!error) self->pump();
                           }));
  }
  auto timeout = poll.getRelativeTimeout();
  // Cancelling cannot recall a handler that is already queued. If a wait was armed as 5 and arm
  // runs again, the counter is 6 and the old handler does nothing.
  auto generation = ++timer_generation_;
  if (!timeout) {
    timer_.cancel();
  } else if (timeout->count() == 0) {
    // Posted instead of calling pump directly, which would recurse, as pump itself calls arm.
    kick();
  } else {
    timer_.expires_after(*timeout);
    timer_.async_wait(asio::bind_executor(strand_, [self, generation](boost::system::error_code error) {
      if (!error && generation == self->timer_generation_) self->pump();
    }));
  }
}

void Bus::lost(const std::string& reason) {
  broken_ = reason.empty() ? "D-Bus connection lost" : reason;
  // Taken out first and called last, so the handler runs once and finds the bus fully torn down,
  // with broken_ set for later calls.
  auto on_lost = std::move(on_lost_);
  on_lost_ = nullptr;
  ++timer_generation_;
  timer_.cancel();
  if (descriptor_.is_open()) descriptor_.release();
  match_.reset();
  proxies_.clear();
  connection_.reset();
  if (on_lost) on_lost(broken_);
}

}  // namespace tavolet::dbus
