#pragma once
// Coroutine plumbing for a backend whose state lives on one strand.
//
// run_on(strand, task): awaits a coroutine on the strand from any executor; a
// cancellation of the caller reaches the task on the strand. A caller already on
// the strand simply awaits the task.
// suspend<T>(strand, start): inside a strand coroutine, waits for a value that a
// callback delivers later through Completion<T>::complete; a cancellation ends the
// wait with operation_aborted and runs the completion's cancel hook.
#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavolet::ble::bluez {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;

template <class T>
asio::awaitable<T> run_on(Strand strand, asio::awaitable<T> task) {
  if (strand.running_in_this_thread()) co_return co_await std::move(task);
  struct Shared {
    asio::cancellation_signal signal;
    bool done = false;  // touched on the strand only
  };
  auto shared = std::make_shared<Shared>();
  auto initiate = [strand, shared, task = std::move(task)](auto handler) mutable {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([strand, shared](asio::cancellation_type type) {
        asio::post(strand, [shared, type] {
          if (!shared->done) shared->signal.emit(type);
        });
      });
    }
    asio::co_spawn(
        strand, std::move(task),
        asio::bind_cancellation_slot(
            shared->signal.slot(),
            [strand, shared, handler = std::move(handler)](std::exception_ptr error, T value) mutable {
              shared->done = true;
              // The spawned coroutine finishes after this call, still using the
              // cancellation signal in `shared`: a later turn of the strand holds
              // it until then, whenever the caller lets go of its own reference.
              asio::post(strand, [keep = shared] {});
              auto executor = asio::get_associated_executor(handler);
              asio::post(executor, [handler = std::move(handler), error, value = std::move(value)]() mutable {
                std::move(handler)(error, std::move(value));
              });
            }));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, T)>(
      std::move(initiate), asio::use_awaitable);
}

template <class T>
class Completion {
 public:
  using Handler = asio::any_completion_handler<void(boost::system::error_code, T)>;

  Completion(Strand strand, Handler handler) : strand_(std::move(strand)), handler_(std::move(handler)) {}

  bool pending() const { return static_cast<bool>(handler_); }
  asio::cancellation_slot cancellation_slot() const { return asio::get_associated_cancellation_slot(handler_); }
  void complete(T value) { finish({}, std::move(value)); }
  // Runs (on the strand) when the waiting coroutine is cancelled before completion.
  void on_cancel(std::function<void()> hook) { cancel_hook_ = std::move(hook); }

  void cancelled() {
    if (!pending()) return;
    auto hook = std::move(cancel_hook_);
    finish(asio::error::operation_aborted, T{});
    if (hook) hook();
  }

 private:
  void finish(boost::system::error_code error, T value) {
    if (!handler_) return;
    auto handler = std::move(handler_);
    handler_ = nullptr;
    cancel_hook_ = nullptr;
    asio::get_associated_cancellation_slot(handler).clear();
    // Never resume the waiter inside the callback that completed it.
    asio::post(strand_, [handler = std::move(handler), error, value = std::move(value)]() mutable {
      std::move(handler)(error, std::move(value));
    });
  }

  Strand strand_;
  Handler handler_;
  std::function<void()> cancel_hook_;
};

template <class T, class Start>
asio::awaitable<T> suspend(Strand strand, Start start) {
  auto initiate = [strand, start = std::move(start)](auto handler) mutable {
    auto completion = std::make_shared<Completion<T>>(strand, std::move(handler));
    // The type-erased handler has its own slot, chained to the waiter's.
    auto slot = completion->cancellation_slot();
    if (slot.is_connected()) {
      slot.assign([strand, weak = std::weak_ptr<Completion<T>>(completion)](asio::cancellation_type) {
        asio::post(strand, [weak] {
          if (auto c = weak.lock()) c->cancelled();
        });
      });
    }
    start(completion);
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code, T)>(
      std::move(initiate), asio::use_awaitable);
}

}  // namespace tavolet::ble::bluez
