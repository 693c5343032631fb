#pragma once
// One pairing run on a strand of its own on the runtime. It may be cancelled from any
// thread (the cancellation is emitted on that strand, where the run is), and its end
// awaited from another thread. Kept free of Qt, whose `emit` keyword is a macro.
#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "core/pair_session/session.hpp"

namespace tavolet {

class PairAttempt {
 public:
  // Called once, on the runtime, with the run's outcome.
  using Ended = std::function<void(Result<pair::Paired>)>;

  static std::shared_ptr<PairAttempt> start(boost::asio::any_io_executor runtime, pair::Session session,
                                            std::function<void(ble::PairingStep)> on_step,
                                            std::function<void(const pair::Paired&)> on_recorded, Ended ended);
  ~PairAttempt();

  void cancel();
  // False when the run has not ended by `until`.
  bool wait_ended(std::chrono::steady_clock::time_point until) const;

 private:
  struct State;
  explicit PairAttempt(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace tavolet
