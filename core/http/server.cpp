/*
 * Opens the listening socket, accepts connections and decides whether a client may be served.
 * serve() gathers the router, the settings and the local address into one shared, constant context
 * and gives it with the acceptor to accept_loop(), which spawns a detached task per connection.
 * The loop itself looks no owner up: that is the job of admit(), which works from the same
 * context.
 */
#include "core/http/server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/http/connection.hpp"
#include "core/util/log.hpp"

#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif

namespace tavolet::http {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using tcp = asio::ip::tcp;

// Failures that concern only the connection being accepted (accept(2) reports
// pending network errors of the new socket too).
bool concerns_one_connection(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case ECONNREFUSED: case ECONNABORTED: case ECONNRESET: case EPROTO: case EINTR:
    case EAGAIN: case EPERM: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN:
#if defined(ENONET)
    case ENONET:
#endif
    case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH: case ETIMEDOUT:
      // The same numbers can mean something else in another error category, so a match counts only
      // for operating system errors.
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

awaitable<OwnerAnswer> owner_of_kernel(tcp::endpoint local, tcp::endpoint remote) {
  return owner_of(local, remote, OwnerSource::kernel);
}

}  // namespace

// The lookup has three outcomes: an error refuses the connection, a known owner is compared by
// uid, and an empty owner is admitted without a peer. context.owner must be set whenever the
// lookup can name an owner, because it is dereferenced unchecked.
awaitable<Admission> admit(tcp::endpoint remote, const ServerContext& context) {
  auto lookup = context.owner_lookup(context.local, remote);
  auto owner = co_await std::move(lookup);
  if (!owner) {
    context.log->error("refused a connection whose owner cannot be found: {}", owner.error().message);
    co_return Admission{.refused = true};
  }
  if (*owner && (*owner)->uid != *context.owner) {
    context.log->warn("refused a connection from user {}", (*owner)->uid);
    co_return Admission{.refused = true};
  }
  co_return Admission{.refused = false, .peer = *owner};  // this user's, or a platform that cannot tell
}

namespace {

awaitable<Result<void>> accept_loop(tcp::acceptor acceptor, std::shared_ptr<const ServerContext> context) {
  const auto& logger = context->log;
  for (;;) {
    tcp::endpoint remote;
    // as_tuple delivers a failure as a value instead of an exception, so one failed accept does
    // not unwind the loop.
    auto [ec, socket] = co_await acceptor.async_accept(remote, asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      // Taken before the call below: the order in which arguments are evaluated is unspecified,
      // and the socket is moved from there.
      auto executor = socket.get_executor();
      asio::co_spawn(executor, serve_connection(std::move(socket), context, remote), asio::detached);
      continue;
    }
    if (ec == asio::error::operation_aborted || !acceptor.is_open())
      co_return fail("accept 127.0.0.1: " + ec.message());
    if (concerns_one_connection(ec)) continue;
    logger->error("accept error: {}", ec.message());
    // A lasting condition such as running out of file descriptors would fail again at once, so
    // without the pause the loop would spin and flood the log.
    asio::steady_timer pause(acceptor.get_executor(), std::chrono::seconds(1));
    auto [pause_ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    if (pause_ec) co_return fail("accept 127.0.0.1: " + pause_ec.message());
  }
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

}  // namespace

int max_listen_backlog() {
  int value = 0;
#if defined(__APPLE__)
  size_t size = sizeof value;
  if (sysctlbyname("kern.ipc.somaxconn", &value, &size, nullptr, 0) != 0) value = 0;
#else
  std::ifstream("/proc/sys/net/core/somaxconn") >> value;
#endif
  // A value that cannot be read stays 0 and loses to SOMAXCONN. With SOMAXCONN at 4096, a system
  // value of 8192 gives 8192 and an unreadable one gives 4096.
  return std::max(value, static_cast<int>(SOMAXCONN));
}

Result<tcp::acceptor> listen_on(const asio::any_io_executor& executor, const tcp::endpoint& endpoint) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  auto failed = [&](std::string_view step) { return fail(std::string(step) + " " + endpoint_text(endpoint) + ": " + ec.message()); };
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return failed("socket");
  // Has to come before bind(), which is where the option takes effect.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return failed("setsockopt");
  acceptor.bind(endpoint, ec);
  if (ec) return failed("bind");
  acceptor.listen(max_listen_backlog(), ec);
  if (ec) return failed("listen");
  return acceptor;
}

awaitable<Result<void>> serve(Router router, tcp::acceptor acceptor, ServerSettings settings) {
  boost::system::error_code ec;
  // Read before the acceptor is moved away. It also yields the real port when the socket was bound
  // to port 0.
  auto local = acceptor.local_endpoint(ec);
  if (ec) co_return fail("listening socket: " + ec.message());
  // Shared ownership lets detached connection tasks keep using the context after this coroutine is
  // gone.
  auto context = std::make_shared<const ServerContext>(
      ServerContext{std::move(router), std::to_string(settings.host_port.value_or(local.port())),
                    settings.log ? std::move(settings.log) : log::get("http"), local, settings.owner,
                    settings.owner_lookup ? std::move(settings.owner_lookup) : OwnerLookup(owner_of_kernel)});
  auto loop = accept_loop(std::move(acceptor), std::move(context));
  co_return co_await std::move(loop);
}

}  // namespace tavolet::http
