#pragma once
// One client connection of the API server: HTTP/1.1 (and 1.0) requests read and
// answered in order, kept alive between requests, until either side closes.
//
// Framing and limits:
// - A request line with a target over 8 KiB is answered 414, a head (request line
//   and header fields) over 16 KiB 431, any other malformed head 400; each of these
//   replies closes the connection. A connection that opens with the HTTP/2 preface
//   is closed without a reply.
// - A request whose Host names anything but 127.0.0.1 or localhost (optionally with
//   the listening port) is answered 403; HTTP/1.1 without Host, or with two, is 400.
// - Request bodies are read only by the JSON routes (up to 2 MiB). A body left
//   unread (other routes, rejections) is drained after the reply when it is at most
//   64 KiB; a larger one, or one the client still waits to send after
//   "Expect: 100-continue", closes the connection after the reply instead.
// - While a handler waits, the client is watched (see peer_watch.hpp): closing the
//   connection cancels the handler and nothing is answered.
// - Before the server closes a connection it half-closes and reads what the client
//   still sends (up to 4 MiB), so that the client gets the reply instead of a reset.
// No time limits: a connection stays open as long as the client keeps it.
//
// Memory: an idle connection holds a 512-byte read buffer, which grows only for
// large heads and chunked bodies and shrinks back once the request is answered.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/csc/memory_stream.hpp"
#include "core/csc/router.hpp"

namespace tavolet {

// What every connection of one server shares.
struct ServerContext {
  Router router;
  std::string port;  // the port a Host header may name, in decimal
};

boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<const ServerContext> context);

// The same connection code over an in-memory client (see memory_stream.hpp), for
// driving whole requests without sockets.
boost::asio::awaitable<void> serve_memory_connection(MemoryStream stream,
                                                     std::shared_ptr<const ServerContext> context);

}  // namespace tavolet
