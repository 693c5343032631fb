/*
 * Runs one pairing session as a coroutine on its own strand and links it to callers on other
 * threads. start() wires the callbacks into the session's hooks and spawns the run; cancel() and
 * answer() post to the strand, so they take turns with the run instead of racing it. When the run
 * completes, the future behind wait_ended() becomes ready and the outcome is handed on.
 */
#include "app/pair_attempt.hpp"

#include <exception>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavolet {

namespace asio = boost::asio;

struct PairAttempt::State {
  State(asio::any_io_executor runtime, pair::Session session)
      : strand(asio::make_strand(std::move(runtime))),
        session(std::move(session)),
        answers(strand, 1),
        ended(promise.get_future()) {}

  // Members are initialised in the order declared here: `answers` is built from `strand` and
  // `ended` from `promise`, so each must stay below what it uses.
  asio::strand<asio::any_io_executor> strand;
  pair::Session session;
  asio::cancellation_signal signal;
  // The answer to the open question; used on the strand only.
  asio::experimental::channel<void(boost::system::error_code, bool)> answers;
  bool asking = false;
  std::promise<void> promise;
  std::shared_future<void> ended;
};

PairAttempt::PairAttempt(std::shared_ptr<State> state) : state_(std::move(state)) {}
PairAttempt::~PairAttempt() = default;

std::shared_ptr<PairAttempt> PairAttempt::start(asio::any_io_executor runtime, pair::Session session,
                                                Callbacks callbacks) {
  auto state = std::make_shared<State>(std::move(runtime), std::move(session));
  pair::RunHooks hooks;
  hooks.on_step = std::move(callbacks.on_step);
  hooks.on_recorded = std::move(callbacks.on_recorded);
  // The state outlives the run (`done` holds it), and the run is on the strand.
  hooks.ask_replace = [raw = state.get(), on_question = std::move(callbacks.on_question)](
                          pair::Replacement replacement) -> asio::awaitable<bool> {
    // Back to the initial state, so that an answer left over from an earlier question is not taken
    // for this one.
    raw->answers.reset();
    raw->asking = true;
    on_question(std::move(replacement));
    struct Over {
      State* state;
      const std::function<void(std::optional<pair::Replacement>)>& on_question;
      ~Over() {
        state->asking = false;
        on_question(std::nullopt);
      }
    } over{raw, on_question};
    // However this wait ends, by an answer or by cancellation, `over` is destroyed, which clears
    // the flag and reports the question's end.
    co_return co_await raw->answers.async_receive(asio::use_awaitable);
  };
  auto done = [state, ended = std::move(callbacks.ended)](std::exception_ptr error, Result<pair::Paired> outcome) {
    // An exception escaping the run becomes an ordinary error, so `ended` has a single form of
    // failure to handle.
    if (error) outcome = fail("the pairing stopped unexpectedly");
    // Ready before `ended` is called: a thread in wait_ended() may go on while the outcome is
    // still being delivered.
    state->promise.set_value();
    ended(std::move(outcome));
  };
  asio::co_spawn(state->strand, state->session.run(std::move(hooks)),
                 asio::bind_cancellation_slot(state->signal.slot(), std::move(done)));
  return std::shared_ptr<PairAttempt>(new PairAttempt(state));
}

void PairAttempt::cancel() {
  // A spawned coroutine reacts by default to terminal cancellation only. The posted work holds the
  // state, so it may run after this object is gone.
  asio::post(state_->strand, [state = state_] { state->signal.emit(asio::cancellation_type::terminal); });
}

void PairAttempt::answer(bool replace) {
  asio::post(state_->strand, [state = state_, replace] {
    if (state->asking) state->answers.try_send(boost::system::error_code{}, replace);
  });
}

bool PairAttempt::wait_ended(std::chrono::steady_clock::time_point until) const {
  return state_->ended.wait_until(until) == std::future_status::ready;
}

}  // namespace tavolet
