#pragma once
// The HTTP server's accept loop.
//
//   auto acceptor = listen_on(executor, endpoint);   // address reuse, system's maximum backlog
//   co_await serve(router, std::move(*acceptor), settings);
//
// Every accepted connection is its own task on the runtime (see connection.hpp), so
// a slow request holds up neither the accept loop nor other connections. A failed
// accept that concerns one connection (refused, aborted, reset, protocol error,
// interrupted) is skipped; any other is logged as "accept error: <text>" and
// accepting pauses for one second. With an owner set, each connection's owner is
// looked up when its first bytes arrive, and a refused connection is logged once: "refused a connection from user <uid>" (warn), or at error level when
// its owner cannot be found. Dropping the serving task stops accepting;
// connections in progress are cut when the runtime stops.
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <spdlog/logger.h>

#include "core/http/peer_owner.hpp"
#include "core/http/route.hpp"
#include "core/util/error.hpp"

namespace tavolet::http {

struct ServerSettings {
  std::optional<uint16_t> host_port;     // the port a Host header may name; default: the listener's
  std::shared_ptr<spdlog::logger> log;   // where the server's own events go; default: "http"
  // Set: a connection is served only when the client's socket belongs to this user
  // (see peer_owner.hpp); others get 403 on every request, and the connection closes.
  std::optional<uid_t> owner;
  OwnerLookup owner_lookup;  // empty: owner_of
};

// Serves on a socket that is already listening until the task is cancelled; returns
// only with an error (the end of accepting).
boost::asio::awaitable<Result<void>> serve(Router router, boost::asio::ip::tcp::acceptor acceptor,
                                           ServerSettings settings = {});

// A socket listening on `endpoint` with address reuse and the system's maximum
// backlog; errors read "bind 127.0.0.1:9001: <OS text>" (or socket/setsockopt/listen).
Result<boost::asio::ip::tcp::acceptor> listen_on(const boost::asio::any_io_executor& executor,
                                                 const boost::asio::ip::tcp::endpoint& endpoint);

// The largest listen backlog the system grants (net.core.somaxconn, else SOMAXCONN).
int max_listen_backlog();

}  // namespace tavolet::http
