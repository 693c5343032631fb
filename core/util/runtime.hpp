#pragma once
// The asynchronous runtime: one io_context run by one worker thread per processor
// core (at least two). Destroying the runtime, or shutdown(), stops the context,
// joins the workers and then drops every task still pending.
//
//   auto runtime = Runtime::create();
//   if (!runtime) fatal("Failed building the Runtime: " + runtime.error().message);
//   Result<void> result = runtime->block_on(main_task());
#include <exception>
#include <future>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/util/error.hpp"

namespace tavolet {

class Runtime {
 public:
  // `threads` 0 means one per core (std::thread::hardware_concurrency), at least 2.
  // Fails when the context or a worker thread cannot be created.
  static Result<Runtime> create(unsigned threads = 0);

  Runtime(Runtime&&) noexcept;
  Runtime& operator=(Runtime&&) noexcept;
  ~Runtime();

  boost::asio::io_context& context();
  boost::asio::any_io_executor executor();
  unsigned threads() const;

  // Stops the context and joins the workers; idempotent. Tasks still pending are
  // destroyed with the runtime, without running further.
  void shutdown();

  // Runs `task` on the workers and blocks the calling thread until it finishes;
  // returns its value or rethrows its exception. Throws std::future_error
  // (broken_promise) if the runtime is shut down before the task finishes.
  template <class T>
  T block_on(boost::asio::awaitable<T> task) {
    std::promise<T> promise;
    auto future = promise.get_future();
    if constexpr (std::is_void_v<T>) {
      boost::asio::co_spawn(executor(), std::move(task), [p = std::move(promise)](std::exception_ptr e) mutable {
        if (e) p.set_exception(e);
        else p.set_value();
      });
    } else {
      boost::asio::co_spawn(executor(), std::move(task),
                            [p = std::move(promise)](std::exception_ptr e, T value) mutable {
                              if (e) p.set_exception(e);
                              else p.set_value(std::move(value));
                            });
    }
    return future.get();
  }

  // Starts a detached task on the workers; its result and any exception are dropped.
  void spawn(boost::asio::awaitable<void> task) {
    boost::asio::co_spawn(executor(), std::move(task), boost::asio::detached);
  }

 private:
  struct Impl;
  explicit Runtime(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavolet
