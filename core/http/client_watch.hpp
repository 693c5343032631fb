#pragma once
// Running a request handler's task while watching its client.
//
// run_while_connected starts `task` and, beside it, reads from the connection. Bytes
// the client sends meanwhile (pipelined requests) are appended to `buffer` and kept
// for later; once `buffer` holds `max_buffered` bytes, reading pauses and the task
// simply runs to its end. If the client closes its side of the connection (EOF) or
// the connection fails while the task is still suspended, the task is cancelled:
// the Asio operation it waits in receives a cancellation (terminal, partial and
// total) and normally completes with operation_aborted, which in a coroutine throws
// and unwinds it, so every RAII resource it holds is released there and nothing
// after that wait runs. The result is then nullopt, delivered only once the task has
// fully unwound; the caller discards the reply and ends the connection.
//
// Handlers therefore need no code of their own for abandoned requests, as long as
// they wait only in operations that honour per-operation cancellation (Asio sockets,
// timers and channels, AsyncMutex, or their own async operations that install a
// cancellation handler on the associated slot). A wait that ignores cancellation
// delays the cancellation until it completes by itself.
//
// The task and the watch run on a strand of their own, so the task's operations
// and the cancellation never race. Nothing else may use `stream` or `buffer` until
// the result is ready. A task that throws for another reason yields a 500 reply
// (logged on `log`, which outlives the task), as it does with run_unwatched.
#include <algorithm>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <spdlog/logger.h>

#include "core/http/reply.hpp"

namespace tavolet::http {

// The 500 reply for a task that threw; the failure is logged.
Reply failed_task_reply(std::exception_ptr error, spdlog::logger& log);

// Runs a task to its end without watching the client.
boost::asio::awaitable<Reply> run_unwatched(boost::asio::awaitable<Reply> task, spdlog::logger& log);

namespace client_watch_detail {

inline constexpr std::size_t watch_read_size = 4096;

// Completes when the client is gone; keeps whatever it sends until then.
template <class Stream>
boost::asio::awaitable<void> watch_client(Stream& stream, boost::beast::flat_buffer& buffer,
                                          std::size_t max_buffered) {
  namespace asio = boost::asio;
  for (;;) {
    if (buffer.size() >= max_buffered) {
      // Enough is held: stop reading and wait to be cancelled when the task ends.
      asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
      co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    auto space = std::min(watch_read_size, max_buffered - buffer.size());
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(space), asio::as_tuple(asio::use_awaitable));
    buffer.commit(n);
    if (ec) co_return;  // end of stream, a failed connection, or cancelled because the task ended
  }
}

template <class Stream>
boost::asio::awaitable<std::optional<Reply>> race(Stream& stream, boost::beast::flat_buffer& buffer,
                                                  boost::asio::awaitable<Reply> task, std::size_t max_buffered,
                                                  spdlog::logger& log) {
  namespace asio = boost::asio;
  auto strand = co_await asio::this_coro::executor;
  auto watch = watch_client(stream, buffer, max_buffered);
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(strand, std::move(task), asio::deferred),
                                                       asio::co_spawn(strand, std::move(watch), asio::deferred));
  auto both = group.async_wait(asio::experimental::wait_for_one(), asio::deferred);
  auto [order, task_error, reply, watch_error] = co_await std::move(both);
  if (order[0] != 0) co_return std::nullopt;  // the client went away first
  if (task_error) co_return failed_task_reply(task_error, log);
  co_return std::move(reply);
}

}  // namespace client_watch_detail

template <class Stream>
boost::asio::awaitable<std::optional<Reply>> run_while_connected(Stream& stream, boost::beast::flat_buffer& buffer,
                                                                 boost::asio::awaitable<Reply> task,
                                                                 std::size_t max_buffered,
                                                                 spdlog::logger& log) {
  namespace asio = boost::asio;
  auto strand = asio::make_strand(stream.get_executor());
  auto raced = client_watch_detail::race(stream, buffer, std::move(task), max_buffered, log);
  co_return co_await asio::co_spawn(strand, std::move(raced), asio::use_awaitable);
}

}  // namespace tavolet::http
