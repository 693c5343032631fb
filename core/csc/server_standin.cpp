// TEMPORARY stand-in until the server branch lands.
#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include "core/csc/server.hpp"
#include "core/util/log.hpp"

namespace tavolet {
namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {
// Answers one request with the same JSON whatever its method or path. The coroutine owns the
// socket, so returning closes the connection.
asio::awaitable<void> session(asio::ip::tcp::socket socket) {
  boost::beast::flat_buffer buffer;
  http::request<http::string_body> req;
  // as_tuple turns a failure into a value instead of an exception, so a client that leaves early
  // or sends malformed HTTP just ends its session.
  auto [ec, n] = co_await http::async_read(socket, buffer, req, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  http::response<http::string_body> res{http::status::ok, req.version()};
  res.set(http::field::content_type, "application/json");
  res.body() =
      R"({"authType":["implicit"],"description":"eIDAS 2.0 Qualified Electronic Signature via Tavolet","lang":"en-US","logo":"","methods":["credentials/list","credentials/authorize","signatures/signHash"],"name":"Tavolet QES","region":"EU","specs":"CSC_1.0.4.0"})";
  // Derives Content-Length from the body, so it has to follow the assignment above.
  res.prepare_payload();
  co_await http::async_write(socket, res, asio::as_tuple(asio::use_awaitable));
}
}  // namespace

asio::awaitable<Result<void>> serve(CscState) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  asio::ip::tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 9001);
  acceptor.open(ep.protocol(), ec);
  // Set before bind, where it takes effect: a restart can then bind while old connections linger
  // in TIME_WAIT.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return fail(ec.message());
  log::get("csc")->info("CSC API bridge listening on http://127.0.0.1:9001");
  for (;;) {
    auto [aec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (aec) continue;
    // Each session runs detached, so a slow client does not hold up the next accept.
    asio::co_spawn(ex, session(std::move(socket)), asio::detached);
  }
}

}  // namespace tavolet
