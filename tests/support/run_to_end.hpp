#pragma once
// Runs a core task to its end on an io_context of the calling thread, for tests that
// call an awaitable as a plain function; its exception, if any, is rethrown.
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace tavolet::testing {

namespace detail {
// co_spawn needs a result it can make empty; a Result of a move-only value is not one.
template <class T>
boost::asio::awaitable<std::optional<T>> optional_result(boost::asio::awaitable<T> task) {
  co_return co_await std::move(task);
}
}  // namespace detail

template <class T>
T run_to_end(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, detail::optional_result(std::move(task)), boost::asio::use_future);
  io.run();
  return std::move(*done.get());
}

}  // namespace tavolet::testing
