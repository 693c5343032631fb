#include "core/csc/connection.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "core/csc/body_reader.hpp"
#include "core/csc/http_reply.hpp"
#include "core/csc/peer_watch.hpp"
#include "core/csc/request_parser.hpp"

namespace tavolet {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::awaitable;
using boost::system::error_code;
using tcp = asio::ip::tcp;

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t head_read_size = 512;        // first read of a request, and the idle buffer
constexpr std::size_t body_read_size = 64 * 1024;  // reads of chunked bodies and drains
constexpr std::size_t max_drain_size = 64 * 1024;
constexpr std::size_t max_chunk_framing = 64 * 1024;  // a chunk header or the trailers
constexpr std::size_t max_pipelined = 64 * 1024;      // held while a handler runs
constexpr std::size_t max_linger_size = 4 * 1024 * 1024;
constexpr std::size_t smallest_last_chunk = 5;
constexpr std::string_view http2_preface = "PRI * HTTP/2.0\r\n";

using Method = RequestParser::Method;

// What happens to the connection after a request.
enum class Step {
  next,   // read the next request
  close,  // the reply is out: close gracefully
  drop,   // the client is gone or the connection failed: just close
};

enum class HeadResult { ready, closed, malformed, target_too_long, head_too_large };

enum class BodyResult { complete, too_large, failed, lost };

template <class Stream>
class Session {
 public:
  Session(Stream socket, std::shared_ptr<const ServerContext> context)
      : socket_(std::move(socket)), context_(std::move(context)) {}

  awaitable<void> run() {
    error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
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

  struct Request {
    explicit Request(RequestParser& p)
        : parser(p), has_body(p.chunked() || p.content_length().value_or(0) > 0) {}
    RequestParser& parser;
    bool has_body;              // a body follows the head and has not been read
    bool continue_sent = false;
    bool close = false;         // close after the reply whatever the client asked
    std::string_view allow;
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

    Request request{parser};
    ApiReply reply;
    const ApiReply* sent = &reply;
    const Route* route = parser.route();
    if (!parser.host_allowed()) {
      reply.status = 403;
    } else if (!route) {
      reply.status = 404;
    } else if (!accepts(*route, parser.method())) {
      reply.status = 405;
      request.allow = route->allow();
    } else if (route->kind == Route::Kind::fixed) {
      sent = &route->reply;
    } else {
      std::optional<awaitable<ApiReply>> task;
      if (route->kind == Route::Kind::post) {
        task.emplace(route->handler());
      } else {
        bool lost = false;
        task = co_await read_json(request, *route, reply, lost);
        if (lost) co_return Step::drop;
      }
      if (task && !route->watch_client) {
        auto run = run_unwatched(std::move(*task));
        reply = co_await std::move(run);
      } else if (task) {
        auto run = run_while_connected(socket_, buffer_, std::move(*task), max_pipelined);
        auto result = co_await std::move(run);
        if (!result) co_return Step::drop;
        reply = std::move(*result);
      }
    }
    co_return co_await answer(request, *sent);
  }

  static bool accepts(const Route& route, Method method) {
    if (route.kind == Route::Kind::fixed) return method == Method::get || method == Method::head;
    return method == Method::post;
  }

  // The JSON body reader: content type, length, then the body itself. Yields the
  // handler's task, or nothing with the rejection in `reply` (or `lost` set when
  // the connection failed).
  awaitable<std::optional<awaitable<ApiReply>>> read_json(Request& request, const Route& route, ApiReply& reply,
                                                          bool& lost) {
    RequestParser& parser = request.parser;
    if (parser.content_type() != RequestParser::ContentType::json) {
      reply = reject_content_type();
      co_return std::nullopt;
    }
    if (parser.content_length().value_or(0) > max_body_size) {
      request.close = true;  // the body stays unread
      reply = reject_body_too_large();
      co_return std::nullopt;
    }
    if (parser.expects_continue() && request.has_body) {
      if (!co_await write_all(std::array{asio::buffer(continue_reply)})) {
        lost = true;
        co_return std::nullopt;
      }
      request.continue_sent = true;
    }
    std::string body;
    std::string transport_error;
    BodyResult result = co_await read_body(parser, body, transport_error);
    switch (result) {
      case BodyResult::complete:
        break;
      case BodyResult::too_large:
        request.close = true;
        reply = reject_body_too_large();
        co_return std::nullopt;
      case BodyResult::failed:
        request.close = true;
        reply = reject_body_read(transport_error);
        co_return std::nullopt;
      case BodyResult::lost:
        lost = true;
        co_return std::nullopt;
    }
    request.has_body = false;
    JsonCall call = route.json_handler(body);
    if (!call) {
      reply = std::move(call.error());
      co_return std::nullopt;
    }
    co_return std::move(*call);
  }

  // ---- replies -----------------------------------------------------------------

  // Writes the reply, then drains an unread body when the connection stays open.
  awaitable<Step> answer(Request& request, const ApiReply& reply) {
    RequestParser& parser = request.parser;
    bool close = request.close || !parser.keep_alive();
    bool drain = false;
    if (request.has_body && !close) {
      auto remaining = parser.content_length_remaining();
      if (parser.expects_continue() && !request.continue_sent) close = true;  // the client may never send it
      else if (remaining && *remaining > max_drain_size) close = true;
      else drain = true;
    }
    ReplyHead head{.status = reply.status,
                   .content_type = reply.content_type,
                   .content_length = reply.body.size(),
                   .allow = request.allow};
    if (close) head.connection = ReplyHead::Connection::close;
    else if (!parser.http11()) head.connection = ReplyHead::Connection::keep_alive;

    ReplyHeadBuffer head_buffer;  // lives in this call's frame, not in the idle connection
    auto head_bytes = render_head(head, head_buffer);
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
    ReplyHead head{.status = status, .content_type = {}, .content_length = 0, .allow = {}, .connection = ReplyHead::Connection::close};
    ReplyHeadBuffer head_buffer;  // lives in this call's frame, not in the idle connection
    auto head_bytes = render_head(head, head_buffer);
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
        if (ec != http::error::need_more) co_return classify_head_error(parser, ec);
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
    if (ec == http::error::header_limit)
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

  awaitable<BodyResult> read_body(RequestParser& parser, std::string& body, std::string& transport_error) {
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
    co_return co_await read_chunked(parser, max_body_size, transport_error);
  }

  BodyResult read_failure(error_code ec, std::string& transport_error) const {
    if (ec == http::error::body_limit) return BodyResult::too_large;
    if (ec == asio::error::eof || ec == http::error::partial_message) {
      transport_error = "connection closed before the end of the body";
      return BodyResult::failed;
    }
    if (ec.category() == error_code(http::error::bad_chunk).category()) {  // Beast's parser: a framing fault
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
        if (ec && ec != http::error::need_more) co_return read_failure(ec, transport_error);
        if (ec == http::error::need_more && buffer_.size() >= max_chunk_framing) {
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
  boost::beast::flat_buffer buffer_;
};

}  // namespace

awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const ServerContext> context) {
  Session<tcp::socket> session(std::move(socket), std::move(context));
  co_await session.run();
}

awaitable<void> serve_memory_connection(MemoryStream stream, std::shared_ptr<const ServerContext> context) {
  Session<MemoryStream> session(std::move(stream), std::move(context));
  co_await session.run();
}

}  // namespace tavolet
