#pragma once
// One pairing run on a strand of its own on the runtime. It may be cancelled and its
// replacement question answered from any thread (both are carried out on that strand,
// where the run is), and its end awaited from another thread. Kept free of Qt, whose
// `emit` keyword is a macro.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "core/pair_session/session.hpp"

namespace tavolet {

class PairAttempt {
 public:
  // Each is called on the runtime.
  struct Callbacks {
    std::function<void(pair::Step)> on_step;
    std::function<void(const pair::Paired&)> on_recorded;
    // The question to put to the user, answered through answer(); then nullopt once it
    // is over, answered or not (its time ran out, the pairing was cancelled).
    std::function<void(std::optional<pair::Replacement>)> on_question;
    // Once, with the run's outcome.
    std::function<void(Result<pair::Paired>)> ended;
  };

  static std::shared_ptr<PairAttempt> start(boost::asio::any_io_executor runtime, pair::Session session,
                                            Callbacks callbacks);
  ~PairAttempt();

  void cancel();
  // The user's answer to the open question (true: replace); ignored when none is open.
  void answer(bool replace);
  // False when the run has not ended by `until`.
  bool wait_ended(std::chrono::steady_clock::time_point until) const;

 private:
  struct State;
  explicit PairAttempt(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace tavolet
