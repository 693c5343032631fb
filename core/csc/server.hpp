#pragma once
// The signing API server on 127.0.0.1:9001.
//
//   co_await serve(state)   // binds, logs "CSC API bridge listening on ...", serves for ever
//
// Every accepted connection is its own task on the runtime (see connection.hpp), so
// a slow request holds up neither the accept loop nor other connections. A failed
// accept that concerns one connection (refused, aborted, reset, protocol error,
// interrupted) is skipped; any other is logged as "accept error: <text>" on "csc"
// and accepting pauses for one second. Dropping the serving task stops accepting;
// connections in progress are cut when the runtime stops.
#include <cstdint>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/ble/link_settings.hpp"
#include "core/csc/router.hpp"
#include "core/csc/state.hpp"
#include "core/util/error.hpp"

namespace tavolet {

inline constexpr uint16_t api_port = 9001;

struct ServerSettings {
  ble::LinkSettings link;              // the phone link's timings, for signHash
  std::optional<uint16_t> host_port;   // the port a Host header may name; default: the listener's
};

// Binds 127.0.0.1:9001 with address reuse and the system's maximum backlog, logs the
// listening message at info level and serves until the task is cancelled. Returns
// only with an error: the bind failure ("bind 127.0.0.1:9001: <OS text>", nothing
// logged) or the end of accepting.
boost::asio::awaitable<Result<void>> serve(CscState state);

// Serves on a socket that is already listening, without logging the listening
// message (in-process tests use an ephemeral port).
boost::asio::awaitable<Result<void>> serve_on(CscState state, boost::asio::ip::tcp::acceptor acceptor,
                                              ServerSettings settings = {});
// The same with a router of the caller's (tests add routes of their own).
boost::asio::awaitable<Result<void>> serve_router(Router router, boost::asio::ip::tcp::acceptor acceptor,
                                                  ServerSettings settings = {});

// A socket listening on `endpoint` with address reuse and the system's maximum backlog.
Result<boost::asio::ip::tcp::acceptor> listen_on(const boost::asio::any_io_executor& executor,
                                                 const boost::asio::ip::tcp::endpoint& endpoint);

// The largest listen backlog the system grants (net.core.somaxconn, else SOMAXCONN).
int max_listen_backlog();

}  // namespace tavolet
