#pragma once
// TEMPORARY stand-in until the server branch's runtime lands: one io_context run by
// one worker thread per core; block_on runs a task to completion from the main thread.
#include <memory>
#include <thread>
#include <vector>
#include <optional>
#include <exception>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/util/error.hpp"

namespace tavolet {

class Runtime {
 public:
  static Result<std::unique_ptr<Runtime>> create() {
    try {
      return std::unique_ptr<Runtime>(new Runtime());
    } catch (const std::exception& e) {
      return fail(e.what());
    }
  }
  ~Runtime() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::io_context& context() { return io_; }

  template <class T>
  T block_on(boost::asio::awaitable<T> task) {
    boost::asio::io_context main;
    std::optional<T> result;
    boost::asio::co_spawn(main, std::move(task), [&](std::exception_ptr e, T value) {
      if (e) std::rethrow_exception(e);
      result = std::move(value);
    });
    main.run();
    return std::move(*result);
  }

 private:
  Runtime() : work_(boost::asio::make_work_guard(io_)) {
    unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace tavolet
