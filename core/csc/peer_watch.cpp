/*
 * Runs a handler's awaitable, either alone or in a race with reads from its client's connection.
 * run_on_strand makes a strand and spawns race on it, which starts the task and watch_peer as a
 * parallel group. The first to finish causes the other to be cancelled, and the result is read
 * after both have ended. An exception from the task becomes a 500 through failure_reply, unless
 * the client went away first.
 */
#include "core/csc/peer_watch.hpp"

#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/util/log.hpp"

namespace tavolet {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

constexpr std::size_t watch_read_size = 4096;

ApiReply failure_reply(std::exception_ptr error) {
  try {
    // Rethrowing recovers the exception's type so that what() can be logged; the client gets only
    // the status and an empty body.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    log::get("csc")->error("request handler failed: {}", e.what());
  } catch (...) {
    log::get("csc")->error("request handler failed");
  }
  return ApiReply{500, {}, {}};
}

// Completes when the client is gone; keeps whatever it sends until then.
template <class Stream>
awaitable<void> watch_peer(Stream& socket, boost::beast::flat_buffer& buffer,
                           std::size_t max_buffered) {
  for (;;) {
    if (buffer.size() >= max_buffered) {
      // Enough is held: stop reading and wait to be cancelled when the task ends.
      asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
      // Returning early would count as the client leaving and cancel the task, so this waits on a
      // timer that never expires. as_tuple turns the cancellation into a value instead of an
      // exception.
      co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    // With max_buffered 10000 and 8192 bytes held, space is 1808. The check above keeps it over
    // zero; an empty read could complete at once and make the loop spin.
    auto space = std::min(watch_read_size, max_buffered - buffer.size());
    auto [ec, n] = co_await socket.async_read_some(buffer.prepare(space), asio::as_tuple(asio::use_awaitable));
    buffer.commit(n);
    if (ec) co_return;  // end of stream, a failed connection, or cancelled because the task ended
  }
}

template <class Stream>
awaitable<std::optional<ApiReply>> race(Stream& socket, boost::beast::flat_buffer& buffer,
                                        awaitable<ApiReply> task, std::size_t max_buffered) {
  auto strand = co_await asio::this_coro::executor;
  auto watch = watch_peer(socket, buffer, max_buffered);
  // The argument order fixes the indexes tested below: the task is 0, the watch is 1. With
  // deferred, neither starts until the group is awaited.
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(strand, std::move(task), asio::deferred),
                                                       asio::co_spawn(strand, std::move(watch), asio::deferred));
  auto both = group.async_wait(asio::experimental::wait_for_one(), asio::deferred);
  // wait_for_one cancels the other operation after the first completes, but the group still waits
  // for both. The references to socket and buffer are therefore out of use when this resumes.
  auto [order, task_error, reply, watch_error] = co_await std::move(both);
  // order lists the operations as they completed. If the watch came first, a reply or exception
  // the task still produced is dropped.
  if (order[0] != 0) co_return std::nullopt;  // the client went away first
  if (task_error) co_return failure_reply(task_error);
  co_return std::move(reply);
}

template <class Stream>
awaitable<std::optional<ApiReply>> run_on_strand(Stream& socket, boost::beast::flat_buffer& buffer,
                                                 awaitable<ApiReply> task, std::size_t max_buffered) {
  auto strand = asio::make_strand(socket.get_executor());
  auto raced = race(socket, buffer, std::move(task), max_buffered);
  // Spawning on the strand makes it the executor that race reads and passes on to both of its
  // coroutines.
  co_return co_await asio::co_spawn(strand, std::move(raced), asio::use_awaitable);
}

}  // namespace

awaitable<std::optional<ApiReply>> run_while_connected(asio::ip::tcp::socket& socket,
                                                      boost::beast::flat_buffer& buffer, awaitable<ApiReply> task,
                                                      std::size_t max_buffered) {
  return run_on_strand(socket, buffer, std::move(task), max_buffered);
}

awaitable<ApiReply> run_unwatched(awaitable<ApiReply> task) {
  std::exception_ptr error;
  try {
    co_return co_await std::move(task);
  } catch (...) {
    // Holding the exception_ptr keeps the exception alive after the catch block, so failure_reply
    // can rethrow it.
    error = std::current_exception();
  }
  co_return failure_reply(error);
}

awaitable<std::optional<ApiReply>> run_while_connected(MemoryStream& stream, boost::beast::flat_buffer& buffer,
                                                      awaitable<ApiReply> task, std::size_t max_buffered) {
  return run_on_strand(stream, buffer, std::move(task), max_buffered);
}

}  // namespace tavolet
