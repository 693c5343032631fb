#pragma once
// One private connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS honoured),
// driven by the Asio runtime on a strand: the connection's poll descriptor is
// watched with a stream_descriptor and its timeout with a timer, then sd-bus
// processes what is pending. No thread of its own; everything, opening included,
// runs on the strand.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <sdbus-c++/sdbus-c++.h>

#include "core/ble/bluez/strand.hpp"
#include "core/util/error.hpp"

namespace tavolet::ble::bluez {

// The text an sd-bus error carries: its message, or its name when it has none.
std::string error_text(const sdbus::Error& error);

class Bus : public std::enable_shared_from_this<Bus> {
 public:
  using SignalHandler = std::function<void(sdbus::Message&)>;
  using LostHandler = std::function<void(const std::string& reason)>;

  // Connects and installs the signal match before any message is processed.
  static Result<std::shared_ptr<Bus>> open(const Strand& strand, const std::string& match_rule,
                                           SignalHandler on_signal,
                                           LostHandler on_lost);
  ~Bus();

  const Strand& strand() const { return strand_; }

  sdbus::MethodCall method_call(const std::string& destination, const std::string& path,
                                const std::string& interface, const std::string& member);
  using Reply = Result<sdbus::MethodReply>;
  // A call on its way; its reply (or the bus error's text) is collected by wait().
  struct Pending {
    std::optional<Reply> reply;
    std::shared_ptr<Completion<Reply>> waiter;
    sdbus::PendingAsyncCall call;
  };
  std::shared_ptr<Pending> send(sdbus::MethodCall call, std::chrono::microseconds timeout);
  // A cancelled wait drops the call: its reply, when it comes, is ignored.
  asio::awaitable<Reply> wait(std::shared_ptr<Pending> pending);
  // send() then wait().
  asio::awaitable<Reply> call(sdbus::MethodCall call, std::chrono::microseconds timeout);
  // Queues a call whose reply nobody waits for; close() flushes it.
  void send_no_reply(sdbus::MethodCall call);
  // Flushes what is queued and closes the connection; pending calls are dropped.
  void close();

 private:
  Bus(const Strand& strand, std::unique_ptr<sdbus::IConnection> connection);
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

}  // namespace tavolet::ble::bluez
