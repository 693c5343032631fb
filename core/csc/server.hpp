#pragma once
// The signing API on 127.0.0.1:9001.
//
//   co_await serve(state)   // binds, logs "CSC API bridge listening on ...", serves for ever
//
// The server's own events ("accept error: ...", refused connections) are logged on
// "csc" like the API's. Connections whose client socket belongs to another user than
// the bridge's effective user are refused (403 on every request, then closed).
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/ble/link_settings.hpp"
#include "core/csc/state.hpp"
#include "core/notify/desktop_notifications.hpp"
#include "core/http/server.hpp"
#include "core/util/error.hpp"

namespace tavolet {

inline constexpr uint16_t api_port = 9001;

struct ApiSettings {
  ble::LinkSettings link;        // the phone link's timings, for signHash
  // Where signHash requests are announced; null: the user's desktop notifications.
  std::shared_ptr<notify::DesktopNotifications> notifications;
  http::ServerSettings server;   // Host port, logger (default: "csc"), owner (default: geteuid())
};

// Binds 127.0.0.1:9001 with address reuse and the system's maximum backlog, logs the
// listening message at info level and serves until the task is cancelled. Returns
// only with an error: the bind failure ("bind 127.0.0.1:9001: <OS text>", nothing
// logged) or the end of accepting.
boost::asio::awaitable<Result<void>> serve(CscState state);

// Serves on a socket that is already listening, without logging the listening
// message (in-process tests use an ephemeral port).
boost::asio::awaitable<Result<void>> serve_on(CscState state, boost::asio::ip::tcp::acceptor acceptor,
                                              ApiSettings settings = {});

}  // namespace tavolet
