#pragma once
// The strand a bus connection lives on, and run_on(strand, task): awaits a coroutine on
// the strand from any executor; a cancellation of the caller reaches the task on the
// strand. A caller already on the strand simply awaits the task.
#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavolet::dbus {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;

// Not plain co_spawn: Boost 1.81's posts a cancellation through a raw pointer that the caller's resumption may free.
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

}  // namespace tavolet::dbus
