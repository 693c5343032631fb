#pragma once
// One client connection of the HTTP server: HTTP/1.1 (and 1.0) requests read and
// answered in order, kept alive between requests, until either side closes.
//
// Framing and limits:
// - A request line with a target over 8 KiB is answered 414, a head (request line
//   and header fields) over 16 KiB 431, any other malformed head 400; each of these
//   replies closes the connection. A connection that opens with the HTTP/2 preface
//   is closed without a reply.
// - A request whose Host names anything but 127.0.0.1 or localhost (optionally with
//   the listening port) is answered 403; HTTP/1.1 without Host, or with two, is 400.
// - Request bodies are read only for routes with a BodyRule (up to its limit). A body
//   left unread (other routes, rejected bodies) is drained after the reply when it is
//   at most 64 KiB; a larger one, or one the client still waits to send after
//   "Expect: 100-continue", closes the connection after the reply instead.
// - While a handler's task waits, the client is watched (see client_watch.hpp):
//   closing the connection cancels the task and nothing is answered.
// - Before the server closes a connection it half-closes and reads what the client
//   still sends (up to 4 MiB), so that the client gets the reply instead of a reset.
// No time limits: a connection stays open as long as the client keeps it.
//
// Memory: an idle connection holds a 512-byte read buffer, which grows only for
// large heads and chunked bodies and shrinks back once the request is answered.
//
// The code is generic over the stream: a connected TCP socket in the server, an
// in-memory client in tests.
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <spdlog/logger.h>

#include "core/http/client_watch.hpp"
#include "core/http/peer_owner.hpp"
#include "core/http/reply_head.hpp"
#include "core/http/request_parser.hpp"
#include "core/http/route.hpp"

namespace tavolet::http {

// What every connection of one server shares.
struct ServerContext {
  Router router;
  std::string port;  // the port a Host header may name, in decimal
  std::shared_ptr<spdlog::logger> log;
  boost::asio::ip::tcp::endpoint local{};  // where the server listens
  std::optional<uid_t> owner{};          // set: only this user's connections are served
  OwnerLookup owner_lookup{};
};

// Whether a connection is served, and who its client is. Every request on a refused
// connection is answered 403 (empty body) and the connection is closed after the reply.
struct Admission {
  bool refused = false;
  std::optional<PeerOwner> peer{};  // handed to each request's handler
};
// Whose the client's socket at `remote` is, against the server's owner; a refusal is
// logged once.
boost::asio::awaitable<Admission> admit(boost::asio::ip::tcp::endpoint remote, const ServerContext& context);

namespace connection_detail {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using asio::awaitable;
using boost::system::error_code;

inline constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

inline constexpr std::size_t head_read_size = 512;        // first read of a request, and the idle buffer
inline constexpr std::size_t body_read_size = 64 * 1024;  // reads of chunked bodies and drains
inline constexpr std::size_t max_drain_size = 64 * 1024;
inline constexpr std::size_t max_chunk_framing = 64 * 1024;  // a chunk header or the trailers
inline constexpr std::size_t max_pipelined = 64 * 1024;      // held while a handler runs
inline constexpr std::size_t max_linger_size = 4 * 1024 * 1024;
inline constexpr std::size_t smallest_last_chunk = 5;
inline constexpr std::string_view http2_preface = "PRI * HTTP/2.0\r\n";

// What happens to the connection after a request.
enum class Step {
  next,   // read the next request
  close,  // the reply is out: close gracefully
  drop,   // the client is gone or the connection failed: just close
};

enum class HeadResult { ready, closed, malformed, target_too_long, head_too_large };

enum class BodyResult { complete, too_large, failed, lost };

template <class Stream>
class Connection {
 public:
  Connection(Stream socket, std::shared_ptr<const ServerContext> context,
             std::optional<asio::ip::tcp::endpoint> remote)
      : socket_(std::move(socket)), context_(std::move(context)), remote_(remote) {}

  awaitable<void> run() {
    error_code ignored;
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    socket_.non_blocking(true, ignored);
    try {
      for (;;) {
        if (buffer_.size() == 0) {
          // Idle between requests: hold no more than a small buffer and read straight
          // into it. The next request is often there already; if not, the read waits
          // on the socket's existing registration (a bare wait would re-arm it).
          if (buffer_.capacity() > head_read_size) buffer_.shrink_to_fit();
          auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(head_read_size), nothrow);
          buffer_.commit(n);
          if (ec) break;
        }
        // Decided once, when the first bytes have come: a client that sends nothing
        // costs no look-up.
        if (remote_ && context_->owner) {
          auto remote = *std::exchange(remote_, std::nullopt);
          admission_ = co_await admit(remote, *context_);
        }
        Step step = co_await serve_one();
        if (step == Step::close) co_await close_gracefully();
        if (step != Step::next) break;
      }
    } catch (...) {
      // Out of memory or a similar failure: this connection ends, the server goes on.
    }
    socket_.close(ignored);
  }

 private:
  // ---- one request -------------------------------------------------------------

  // A request on its way through the connection.
  struct Pending {
    explicit Pending(RequestParser& p)
        : parser(p), has_body(p.chunked() || p.content_length().value_or(0) > 0) {}
    RequestParser& parser;
    bool has_body;              // a body follows the head and has not been read
    bool continue_sent = false;
    bool close = false;         // close after the reply whatever the client asked
  };

  // Temporaries with destructors are kept out of co_await expressions (GCC 12
  // mishandles some of them): replies and tasks live in named variables.
  awaitable<Step> serve_one() {
    RequestParser parser(context_->router, context_->port);
    HeadResult head = co_await read_head(parser);
    if (head == HeadResult::closed) co_return Step::drop;
    if (head != HeadResult::ready) {
      unsigned status = head == HeadResult::target_too_long ? 414 : head == HeadResult::head_too_large ? 431 : 400;
      co_return co_await answer_and_close(status);
    }
    if (auto framing = parser.framing(); framing != RequestParser::Framing::valid)
      co_return co_await answer_and_close(framing == RequestParser::Framing::bad ? 400 : 501);

    Pending pending{parser};
    Reply reply;
    const Reply* sent = &reply;
    std::string allow;
    const Route* route = parser.route();
    if (admission_.refused) {
      reply.status = 403;
      pending.close = true;
    } else if (!parser.host_allowed()) {
      reply.status = 403;
    } else if (!route) {
      reply.status = 404;
    } else if (!route->methods.contains(parser.method())) {
      reply.status = 405;
      allow = route->methods.allow();
    } else if (route->fixed) {
      sent = &*route->fixed;
    } else {
      Request request;
      request.method = parser.method();
      request.peer = admission_.peer;
      if (route->body && !co_await read_request_body(pending, *route->body, request)) co_return Step::drop;
      Answer answer = route->handler(std::move(request));
      if (auto* at_once = std::get_if<Reply>(&answer)) {
        reply = std::move(*at_once);
      } else if (!route->watch_client) {
        auto run = run_unwatched(std::get<awaitable<Reply>>(std::move(answer)), *context_->log);
        reply = co_await std::move(run);
      } else {
        auto run = run_while_connected(socket_, buffer_, std::get<awaitable<Reply>>(std::move(answer)),
                                       max_pipelined, *context_->log);
        auto result = co_await std::move(run);
        if (!result) co_return Step::drop;
        reply = std::move(*result);
      }
    }
    co_return co_await answer(pending, *sent, allow);
  }

  // Reads the body for a route that takes one: the Content-Type, the announced
  // length, then the body itself. The outcome goes into `request`; false when the
  // connection failed and there is nobody left to answer.
  awaitable<bool> read_request_body(Pending& pending, const BodyRule& rule, Request& request) {
    RequestParser& parser = pending.parser;
    if (parser.content_type() != RequestParser::ContentType::accepted) {
      request.body_status = BodyStatus::unsupported_type;
      co_return true;
    }
    if (parser.content_length().value_or(0) > rule.limit) {
      pending.close = true;  // the body stays unread
      request.body_status = BodyStatus::too_large;
      co_return true;
    }
    if (parser.expects_continue() && pending.has_body) {
      if (!co_await write_all(std::array{asio::buffer(continue_reply)})) co_return false;
      pending.continue_sent = true;
    }
    BodyResult result = co_await read_body(parser, rule.limit, request.body, request.body_error);
    switch (result) {
      case BodyResult::complete:
        pending.has_body = false;
        request.body_status = BodyStatus::read;
        co_return true;
      case BodyResult::too_large:
        pending.close = true;
        request.body_status = BodyStatus::too_large;
        co_return true;
      case BodyResult::failed:
        pending.close = true;
        request.body_status = BodyStatus::failed;
        co_return true;
      case BodyResult::lost:
        break;
    }
    co_return false;
  }

  // ---- replies -----------------------------------------------------------------

  // Writes the reply, then drains an unread body when the connection stays open.
  awaitable<Step> answer(Pending& pending, const Reply& reply, std::string_view allow) {
    RequestParser& parser = pending.parser;
    bool close = pending.close || !parser.keep_alive();
    bool drain = false;
    if (pending.has_body && !close) {
      auto remaining = parser.content_length_remaining();
      if (parser.expects_continue() && !pending.continue_sent) close = true;  // the client may never send it
      else if (remaining && *remaining > max_drain_size) close = true;
      else drain = true;
    }
    using Persistence = ReplyHead::Connection;
    ReplyHead head{.status = reply.status,
                   .content_type = reply.content_type,
                   .content_length = reply.body.size(),
                   .allow = allow,
                   .connection = close ? Persistence::close
                                 : parser.http11() ? Persistence::implied
                                                   : Persistence::keep_alive,
                   .headers = reply.headers};

    ReplyHeadBuffer head_buffer;  // lives in this call's frame, not in the idle connection
    auto head_bytes = head_buffer.render(head);
    bool written = parser.method() == Method::head
                       ? co_await write_all(std::array{asio::buffer(head_bytes)})
                       : co_await write_all(std::array{asio::buffer(head_bytes), asio::buffer(reply.body)});
    if (!written) co_return Step::drop;
    if (close) co_return Step::close;
    if (drain && !co_await drain_body(parser)) co_return Step::close;
    co_return Step::next;
  }

  // A reply to a request that could not be read: no body, then close.
  awaitable<Step> answer_and_close(unsigned status) {
    ReplyHead head;
    head.status = status;
    head.connection = ReplyHead::Connection::close;
    ReplyHeadBuffer head_buffer;  // lives in this call's frame, not in the idle connection
    auto head_bytes = head_buffer.render(head);
    if (!co_await write_all(std::array{asio::buffer(head_bytes)})) co_return Step::drop;
    co_return Step::close;
  }

  // Small replies usually fit the socket's send buffer at once: try that before
  // handing the rest to an asynchronous write.
  template <std::size_t N>
  awaitable<bool> write_all(std::array<asio::const_buffer, N> buffers) {
    error_code ec;
    std::size_t total = asio::buffer_size(buffers);
    std::size_t written = socket_.write_some(buffers, ec);
    if (!ec && written == total) co_return true;
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
    boost::beast::buffers_suffix<std::array<asio::const_buffer, N>> rest(buffers);
    rest.consume(written);
    auto [write_ec, n] = co_await asio::async_write(socket_, rest, nothrow);
    co_return !write_ec;
  }

  // ---- reading -----------------------------------------------------------------

  // Appends what the socket has (at least `size` bytes of room, or the free
  // capacity): a direct read first, waiting for input only when there is none.
  awaitable<error_code> read_some(std::size_t size) {
    for (;;) {
      std::size_t room = std::max(buffer_.capacity() - buffer_.size(), size);
      error_code ec;
      std::size_t n = socket_.read_some(buffer_.prepare(room), ec);
      buffer_.commit(n);
      if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
      auto [wait_ec] = co_await socket_.async_wait(asio::socket_base::wait_read, nothrow);
      if (wait_ec) co_return wait_ec;
    }
  }

  awaitable<HeadResult> read_head(RequestParser& parser) {
    std::size_t consumed = 0;
    for (;;) {
      if (consumed == 0) skip_empty_lines();
      if (buffer_.size() > 0) {
        boost::beast::error_code ec;
        std::size_t n = parser.put(buffer_.data(), ec);
        buffer_.consume(n);
        consumed += n;
        if (!ec) co_return consumed > max_head_size ? HeadResult::head_too_large : HeadResult::ready;
        if (ec != beast_http::error::need_more) co_return classify_head_error(parser, ec);
      }
      if (consumed + buffer_.size() >= max_head_size)
        co_return parser.got_request_line() ? HeadResult::head_too_large : oversized_head();
      if (co_await read_some(head_read_size)) co_return HeadResult::closed;
    }
  }

  // An empty line before a request line is tolerated (RFC 9112, section 2.2).
  void skip_empty_lines() {
    while (buffer_.size() >= 2 && std::memcmp(buffer_.data().data(), "\r\n", 2) == 0) buffer_.consume(2);
  }

  HeadResult classify_head_error(const RequestParser& parser, boost::beast::error_code ec) const {
    if (pending().starts_with(http2_preface)) return HeadResult::closed;
    if (parser.target_too_long()) return HeadResult::target_too_long;
    if (ec == beast_http::error::header_limit)
      return parser.got_request_line() ? HeadResult::head_too_large : oversized_head();
    return HeadResult::malformed;
  }

  // A head over the limit that the parser has not started on (it waits for the
  // whole head): 414 when the request line is the culprit, 431 otherwise.
  HeadResult oversized_head() const {
    auto data = pending();
    auto line_end = data.find("\r\n");
    if (line_end == std::string_view::npos) {
      // Still inside the request line: an over-long target once a method has been read.
      return data.substr(0, 32).find(' ') == std::string_view::npos ? HeadResult::malformed
                                                                     : HeadResult::target_too_long;
    }
    auto line = data.substr(0, line_end);
    auto first = line.find(' '), last = line.rfind(' ');
    if (first != std::string_view::npos && last > first && last - first - 1 > max_target_size)
      return HeadResult::target_too_long;
    return HeadResult::head_too_large;
  }

  std::string_view pending() const {
    auto data = buffer_.data();
    return {static_cast<const char*>(data.data()), data.size()};
  }

  awaitable<BodyResult> read_body(RequestParser& parser, std::size_t limit, std::string& body,
                                  std::string& transport_error) {
    if (auto length = parser.content_length()) {
      body.resize(static_cast<std::size_t>(*length));
      std::size_t have = std::min(body.size(), buffer_.size());
      std::memcpy(body.data(), buffer_.data().data(), have);
      buffer_.consume(have);
      if (have < body.size()) {
        auto [ec, n] = co_await asio::async_read(socket_, asio::buffer(body.data() + have, body.size() - have), nothrow);
        if (ec) co_return read_failure(ec, transport_error);
      }
      co_return BodyResult::complete;
    }
    if (!parser.chunked()) co_return BodyResult::complete;
    parser.collect_body(&body);
    co_return co_await read_chunked(parser, limit, transport_error);
  }

  BodyResult read_failure(error_code ec, std::string& transport_error) const {
    if (ec == beast_http::error::body_limit) return BodyResult::too_large;
    if (ec == asio::error::eof || ec == beast_http::error::partial_message) {
      transport_error = "connection closed before the end of the body";
      return BodyResult::failed;
    }
    if (ec.category() == error_code(beast_http::error::bad_chunk).category()) {  // Beast's parser: a framing fault
      transport_error = "invalid chunked encoding: " + ec.message();
      return BodyResult::failed;
    }
    return BodyResult::lost;  // the connection failed: nobody to answer
  }

  // Feeds a chunked body through the parser (which stores or drops the data).
  awaitable<BodyResult> read_chunked(RequestParser& parser, std::size_t limit, std::string& transport_error) {
    parser.body_limit(limit);
    parser.eager(true);
    for (;;) {
      // Beast's chunk parser must not be handed fewer bytes than a last chunk
      // ("0\r\n\r\n") once it has asked for more (it asserts so); no chunked body
      // ends on fewer unread bytes, so waiting for them never stalls a request.
      if (buffer_.size() >= smallest_last_chunk) {
        boost::beast::error_code ec;
        std::size_t n = parser.put(buffer_.data(), ec);
        buffer_.consume(n);
        if (parser.is_done()) co_return BodyResult::complete;
        if (ec && ec != beast_http::error::need_more) co_return read_failure(ec, transport_error);
        if (ec == beast_http::error::need_more && buffer_.size() >= max_chunk_framing) {
          transport_error = "invalid chunked encoding (chunk header or trailers too long)";
          co_return BodyResult::failed;
        }
      }
      if (auto ec = co_await read_some(body_read_size)) co_return read_failure(ec, transport_error);
    }
  }

  // Reads and drops an unread body of at most max_drain_size bytes.
  awaitable<bool> drain_body(RequestParser& parser) {
    if (parser.chunked()) {
      std::string ignored;
      parser.collect_body(nullptr);
      co_return co_await read_chunked(parser, max_drain_size, ignored) == BodyResult::complete;
    }
    std::size_t remaining = static_cast<std::size_t>(parser.content_length_remaining().value_or(0));
    for (;;) {
      std::size_t take = std::min(remaining, buffer_.size());
      buffer_.consume(take);
      remaining -= take;
      if (remaining == 0) co_return true;
      if (co_await read_some(std::min(remaining, body_read_size))) co_return false;
    }
  }

  // Half-closes, then reads and drops what the client still sends until it closes.
  awaitable<void> close_gracefully() {
    error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_send, ignored);
    std::size_t dropped = buffer_.size();
    buffer_.consume(buffer_.size());
    while (dropped < max_linger_size) {
      auto ec = co_await read_some(body_read_size);
      dropped += buffer_.size();
      buffer_.consume(buffer_.size());
      if (ec) break;
    }
  }

  Stream socket_;
  std::shared_ptr<const ServerContext> context_;
  std::optional<asio::ip::tcp::endpoint> remote_;  // the client, until it is admitted
  Admission admission_;
  boost::beast::flat_buffer buffer_;
};


}  // namespace connection_detail

// `remote`: the client's address, for the owner check when the server has an owner;
// without it the connection is admitted and its client unknown.
template <class Stream>
boost::asio::awaitable<void> serve_connection(Stream stream, std::shared_ptr<const ServerContext> context,
                                              std::optional<boost::asio::ip::tcp::endpoint> remote = std::nullopt) {
  connection_detail::Connection<Stream> connection(std::move(stream), std::move(context), remote);
  co_await connection.run();
}

}  // namespace tavolet::http
