#pragma once
// Running a request handler while watching its client.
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
// they wait only in operations that honour per-operation cancellation (Asio sockets
// and timers, AsyncMutex, channels, or their own async operations that install a
// cancellation handler on the associated slot). A wait that ignores cancellation
// delays the cancellation until it completes by itself.
//
// The task and the watch run on a strand of their own, so the task's operations
// and the cancellation never race. Nothing else may use `socket` or `buffer` until
// the result is ready. A task that throws for another reason yields a 500 reply.
#include <cstddef>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "core/csc/endpoints.hpp"
#include "core/csc/memory_stream.hpp"

namespace tavolet {

boost::asio::awaitable<std::optional<ApiReply>> run_while_connected(boost::asio::ip::tcp::socket& socket,
                                                                   boost::beast::flat_buffer& buffer,
                                                                   boost::asio::awaitable<ApiReply> task,
                                                                   std::size_t max_buffered);
// Runs a handler to its end without watching the client; like run_while_connected,
// a handler that throws yields a 500 reply.
boost::asio::awaitable<ApiReply> run_unwatched(boost::asio::awaitable<ApiReply> task);

// run_while_connected over an in-memory client.
boost::asio::awaitable<std::optional<ApiReply>> run_while_connected(MemoryStream& stream,
                                                                   boost::beast::flat_buffer& buffer,
                                                                   boost::asio::awaitable<ApiReply> task,
                                                                   std::size_t max_buffered);

}  // namespace tavolet
