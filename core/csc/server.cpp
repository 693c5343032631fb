/*
 * Starts the signing API: serve binds the loopback port, logs that it listens and passes the
 * acceptor to serve_on, which fills in unset settings, builds the routes and runs the HTTP server
 * on it.
 */
#include "core/csc/server.hpp"

#include <unistd.h>

#include <utility>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/csc/router.hpp"
#include "core/util/log.hpp"

namespace tavolet {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

asio::awaitable<Result<void>> serve_on(CscState state, tcp::acceptor acceptor, ApiSettings settings) {
  if (!settings.server.log) settings.server.log = log::get("csc");
  // Only the user who runs the bridge may use it.
  if (!settings.server.owner) settings.server.owner = ::geteuid();
  // Must come before the acceptor is moved into http::serve below, because its executor is needed
  // here.
  if (!settings.notifications) settings.notifications = notify::DesktopNotifications::create(acceptor.get_executor());
  SignHashSettings sign{std::move(settings.link), std::move(settings.notifications)};
  auto served = http::serve(build_router(std::move(state), std::move(sign)), std::move(acceptor),
                            std::move(settings.server));
  co_return co_await std::move(served);
}

asio::awaitable<Result<void>> serve(CscState state) {
  auto executor = co_await asio::this_coro::executor;
  auto acceptor = http::listen_on(executor, tcp::endpoint(asio::ip::address_v4::loopback(), api_port));
  // Returning before the log line keeps the listening message for a socket that really listens.
  if (!acceptor) co_return std::unexpected(std::move(acceptor.error()));
  log::get("csc")->info("CSC API bridge listening on http://127.0.0.1:9001");
  auto served = serve_on(std::move(state), std::move(*acceptor));
  co_return co_await std::move(served);
}

}  // namespace tavolet
