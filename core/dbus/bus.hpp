#pragma once
// One private connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS honoured) or
// the user's session bus (DBUS_SESSION_BUS_ADDRESS), driven by the Asio runtime on a strand: the connection's poll descriptor is
// watched with a stream_descriptor and its timeout with a timer, then sd-bus
// processes what is pending. No thread of its own; everything, opening included,
// runs on the strand. It carries method calls and one signal match, and knows no
// service's names: the typed layers of its users give them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <sdbus-c++/sdbus-c++.h>

#include "core/dbus/channel.hpp"
#include "core/dbus/strand.hpp"
#include "core/util/error.hpp"

namespace tavolet::dbus {

// The text an sd-bus error carries: its message, or its name when it has none.
std::string error_text(const sdbus::Error& error);

struct MethodTarget {
  std::string destination;
  std::string path;
  std::string interface;
  std::string member;
};

// Reads a reply's values; may throw sdbus::Error when the reply has another shape.
template <class T>
using ReplyDecoder = std::function<T(sdbus::MethodReply&)>;

// A method call on its way. reply() waits for its result or the bus error's text;
// a cancelled wait drops the call, and its reply, when it comes, is ignored.
template <class T>
class PendingCall {
 public:
  asio::awaitable<Result<T>> reply() {
    try {
      co_return std::move(*co_await receive(state_->reply));
    } catch (...) {
      state_->call.cancel();
      throw;
    }
  }

 private:
  friend class Bus;
  struct State {
    explicit State(const Strand& strand) : reply(strand, 1) {}
    Channel<Result<T>> reply;
    sdbus::PendingAsyncCall call;
  };
  explicit PendingCall(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class Bus : public std::enable_shared_from_this<Bus> {
 public:
  using SignalHandler = std::function<void(sdbus::Message&)>;
  using LostHandler = std::function<void(const std::string& reason)>;

  enum class Kind { system, session };

  // Connects and installs the signal match (none when `match_rule` is empty) before
  // any message is processed.
  static Result<std::shared_ptr<Bus>> open(Kind kind, const Strand& strand, const std::string& match_rule,
                                           SignalHandler on_signal, LostHandler on_lost);
  ~Bus();

  const Strand& strand() const { return strand_; }

  // Sends the call now; `decode` turns its reply into the result.
  template <class T, class... Args>
  PendingCall<T> call(const MethodTarget& target, std::chrono::microseconds timeout, ReplyDecoder<T> decode,
                      const Args&... args);
  // Queues a call whose reply nobody waits for; close() flushes it.
  void send_no_reply(const MethodTarget& target);
  // Flushes what is queued and closes the connection; pending calls are dropped.
  void close();

 private:
  Bus(const Strand& strand, std::unique_ptr<sdbus::IConnection> connection);
  sdbus::IProxy* proxy(const MethodTarget& target);
  std::string closed_reason() const;
  void start();
  void kick();
  void pump();
  void arm();
  void lost(const std::string& reason);

  Strand strand_;
  std::unique_ptr<sdbus::IConnection> connection_;
  std::map<std::pair<std::string, std::string>, std::unique_ptr<sdbus::IProxy>> proxies_;
  sdbus::Slot match_;
  SignalHandler on_signal_;
  LostHandler on_lost_;
  asio::posix::stream_descriptor descriptor_;
  asio::steady_timer timer_;
  bool read_armed_ = false;
  bool write_armed_ = false;
  bool kicked_ = false;
  uint64_t timer_generation_ = 0;
  std::string broken_;  // why the connection is unusable, once it is
};

template <class T>
Result<T> decoded(const ReplyDecoder<T>& decode, sdbus::MethodReply& reply) {
  try {
    if constexpr (std::is_void_v<T>) {
      decode(reply);
      return {};
    } else {
      return decode(reply);
    }
  } catch (const sdbus::Error& e) {
    return fail(error_text(e));
  }
}

template <class T, class... Args>
PendingCall<T> Bus::call(const MethodTarget& target, std::chrono::microseconds timeout, ReplyDecoder<T> decode,
                         const Args&... args) {
  auto state = std::make_shared<typename PendingCall<T>::State>(strand_);
  std::weak_ptr<typename PendingCall<T>::State> weak = state;
  auto on_reply = [weak, decode = std::move(decode)](sdbus::MethodReply& reply, const sdbus::Error* error) {
    if (auto s = weak.lock())
      s->reply.try_send(boost::system::error_code{}, error ? fail(error_text(*error)) : decoded(decode, reply));
  };
  try {
    auto* to = proxy(target);
    if (!to) {
      state->reply.try_send(boost::system::error_code{}, fail(closed_reason()));
      return PendingCall<T>(std::move(state));
    }
    auto message = to->createMethodCall(target.interface, target.member);
    if constexpr (sizeof...(args) > 0) (message << ... << args);
    state->call = to->callMethod(message, std::move(on_reply), static_cast<uint64_t>(timeout.count()));
  } catch (const sdbus::Error& e) {
    state->reply.try_send(boost::system::error_code{}, fail(error_text(e)));
  }
  // The call may have left bytes to write or brought a nearer timeout.
  arm();
  return PendingCall<T>(std::move(state));
}

}  // namespace tavolet::dbus
