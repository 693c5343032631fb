#include "app/pair_attempt.hpp"

#include <exception>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace tavolet {

namespace asio = boost::asio;

struct PairAttempt::State {
  State(asio::any_io_executor runtime, pair::Session session)
      : strand(asio::make_strand(std::move(runtime))), session(std::move(session)), ended(promise.get_future()) {}

  asio::strand<asio::any_io_executor> strand;
  pair::Session session;
  asio::cancellation_signal signal;
  std::promise<void> promise;
  std::shared_future<void> ended;
};

PairAttempt::PairAttempt(std::shared_ptr<State> state) : state_(std::move(state)) {}
PairAttempt::~PairAttempt() = default;

std::shared_ptr<PairAttempt> PairAttempt::start(asio::any_io_executor runtime, pair::Session session,
                                                std::function<void(ble::PairingStep)> on_step,
                                                std::function<void(const pair::Paired&)> on_recorded, Ended ended) {
  auto state = std::make_shared<State>(std::move(runtime), std::move(session));
  // The state lives until the run has ended: the session and the signal must outlive it.
  auto done = [state, ended = std::move(ended)](std::exception_ptr error, Result<pair::Paired> outcome) {
    if (error) outcome = fail("the pairing stopped unexpectedly");
    state->promise.set_value();
    ended(std::move(outcome));
  };
  asio::co_spawn(state->strand, state->session.run(std::move(on_step), std::move(on_recorded)),
                 asio::bind_cancellation_slot(state->signal.slot(), std::move(done)));
  return std::shared_ptr<PairAttempt>(new PairAttempt(state));
}

void PairAttempt::cancel() {
  asio::post(state_->strand, [state = state_] { state->signal.emit(asio::cancellation_type::terminal); });
}

bool PairAttempt::wait_ended(std::chrono::steady_clock::time_point until) const {
  return state_->ended.wait_until(until) == std::future_status::ready;
}

}  // namespace tavolet
