/*
 * Drives an sdbus-c++ connection from a Boost.Asio strand instead of the library's own event loop.
 * open() connects, registers the signal match and starts the cycle: pump() processes what is
 * pending, arm() then sets waits on the descriptor and a timer, and whichever fires pumps again.
 * send() and wait() are the two halves of a call and share a Pending that holds either the reply
 * or the waiter. No lock is taken, so this state belongs to the strand. close() or lost() ends the
 * cycle.
 */
#include "core/ble/bluez/bus.hpp"

#include <poll.h>

#include <boost/asio/bind_executor.hpp>

namespace tavolet::ble::bluez {

std::string error_text(const sdbus::Error& error) {
  return error.getMessage().empty() ? error.getName() : error.getMessage();
}

Result<std::shared_ptr<Bus>> Bus::open(const Strand& strand, const std::string& match_rule,
                                       SignalHandler on_signal, LostHandler on_lost) {
  try {
    auto connection = sdbus::createSystemBusConnection();
    // A shared_ptr must own the object before start(), which calls shared_from_this().
    std::shared_ptr<Bus> bus(new Bus(strand, std::move(connection)));
    bus->on_signal_ = std::move(on_signal);
    bus->on_lost_ = std::move(on_lost);
    // The match handler is held by the Bus itself through match_, so capturing a shared_ptr would
    // keep the Bus alive for ever.
    Bus* raw = bus.get();
    bus->match_ = bus->connection_->addMatch(match_rule, [raw](sdbus::Message& message) {
      if (raw->on_signal_) raw->on_signal_(message);
    });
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
  // Nothing is armed until the first pump. It also handles messages the connection read during
  // setup, which the descriptor would not announce again.
  asio::post(strand_, [self = shared_from_this()] { self->pump(); });
}

sdbus::MethodCall Bus::method_call(const std::string& destination, const std::string& path,
                                   const std::string& interface, const std::string& member) {
  auto& proxy = proxies_[{destination, path}];
  if (!proxy) proxy = sdbus::createProxy(*connection_, destination, path);
  return proxy->createMethodCall(interface, member);
}

std::shared_ptr<Bus::Pending> Bus::send(sdbus::MethodCall call, std::chrono::microseconds timeout) {
  auto pending = std::make_shared<Pending>();
  auto proxy = proxies_.find({call.getDestination(), call.getPath()});
  if (!connection_ || proxy == proxies_.end()) {
    pending->reply = fail(broken_.empty() ? "D-Bus connection closed" : broken_);
    return pending;
  }
  // The callback does not keep the call alive: if the caller has dropped the Pending, lock() gives
  // null and a late reply is ignored.
  std::weak_ptr<Pending> weak = pending;
  try {
    pending->call = proxy->second->callMethod(
        call,
        [weak](sdbus::MethodReply& reply, const sdbus::Error* error) {
          auto p = weak.lock();
          if (!p) return;
          p->reply = error ? Reply(fail(error_text(*error))) : Reply(reply);
          // Without a waiter the reply stays stored for wait() to pick up. With one, the waiter is
          // cleared before it is completed, so it cannot be completed twice.
          if (p->waiter) std::exchange(p->waiter, nullptr)->complete(std::move(*p->reply));
        },
        static_cast<uint64_t>(timeout.count()));
  } catch (const sdbus::Error& e) {
    pending->reply = fail(error_text(e));
  }
  // The call may have left bytes to write or brought a nearer timeout.
  arm();
  return pending;
}

asio::awaitable<Bus::Reply> Bus::wait(std::shared_ptr<Pending> pending) {
  // The reply is moved out, so a Pending can be waited for only once.
  if (pending->reply) co_return std::move(*pending->reply);
  co_return co_await suspend<Reply>(strand_, [&](std::shared_ptr<Completion<Reply>> completion) {
    pending->waiter = completion;
    completion->on_cancel([pending] {
      pending->waiter = nullptr;
      pending->call.cancel();
    });
  });
}

asio::awaitable<Bus::Reply> Bus::call(sdbus::MethodCall call, std::chrono::microseconds timeout) {
  auto pending = send(std::move(call), timeout);
  co_return co_await wait(std::move(pending));
}

void Bus::send_no_reply(sdbus::MethodCall call) {
  if (!connection_) return;
  try {
    auto proxy = proxies_.find({call.getDestination(), call.getPath()});
    if (proxy == proxies_.end()) return;
    call.dontExpectReply();
    proxy->second->callMethod(call);
  } catch (const sdbus::Error&) {
    // The connection is going away anyway; nothing is waiting for this call.
  }
}

void Bus::close() {
  if (!connection_) return;
  ++timer_generation_;
  timer_.cancel();
  // The descriptor belongs to the D-Bus connection, so it is released, not closed. This must come
  // before connection_.reset(), and it also cancels the outstanding waits.
  if (descriptor_.is_open()) descriptor_.release();
  match_.reset();
  proxies_.clear();
  connection_.reset();  // flushes queued messages, then closes
  on_signal_ = nullptr;
  on_lost_ = nullptr;
}

// Several requests before the handler runs become one pump. The flag is cleared before pumping, so
// that arm() can ask for another round.
void Bus::kick() {
  if (kicked_ || !connection_) return;
  kicked_ = true;
  asio::post(strand_, [self = shared_from_this()] {
    self->kicked_ = false;
    self->pump();
  });
}

void Bus::pump() {
  if (!connection_) return;
  try {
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
  // At most one wait per direction is outstanding, however often arm() runs. Each handler holds
  // self, so the Bus lives until its waits finish or are cancelled.
  if ((poll.events & POLLIN) && !read_armed_) {
    read_armed_ = true;
    descriptor_.async_wait(asio::posix::descriptor_base::wait_read,
                           asio::bind_executor(strand_, [self](boost::system::error_code error) {
                             self->read_armed_ = false;
                             if (!error) self->pump();
                           }));
  }
  if ((poll.events & POLLOUT) && !write_armed_) {
    write_armed_ = true;
    descriptor_.async_wait(asio::posix::descriptor_base::wait_write,
                           asio::bind_executor(strand_, [self](boost::system::error_code error) {
                             self->write_armed_ = false;
                             if (!error) self->pump();
                           }));
  }
  auto timeout = poll.getRelativeTimeout();
  // Makes older timer handlers stale: if the one with generation 4 is already queued when arm()
  // moves on to 5, it finds the numbers differ and does nothing.
  auto generation = ++timer_generation_;
  if (!timeout) {
    timer_.cancel();
  } else if (timeout->count() == 0) {
    // Due at once, but posted: calling pump() here would recurse, since pump() calls arm().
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
  // Taken out first and called last, so the handler runs once and finds the connection already
  // gone and broken_ set for later send() calls.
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

}  // namespace tavolet::ble::bluez
