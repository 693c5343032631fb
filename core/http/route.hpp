#pragma once
// Routes of the HTTP server: an exact path (case-sensitive, no trailing slash, no
// prefix matching; a query string is not part of the path), the methods it accepts
// and what answers them. Any other method on the path gets 405 with an Allow header
// naming the accepted ones; HEAD is answered like GET without the body.
//
// A route either has a fixed reply (rendered once, the same for every request) or a
// handler. A handler answers at once with a reply, or starts a task whose reply is
// sent when it ends. When the route has a BodyRule, the body is read before the
// handler runs and the outcome comes with the request (the handler turns failures
// into replies); otherwise the body is left unread and skipped by the server.
#include <bitset>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/http/peer_owner.hpp"
#include "core/http/reply.hpp"

namespace tavolet::http {

enum class Method { get, head, post, other };

class Methods {
 public:
  Methods(std::initializer_list<Method> methods) {
    for (Method m : methods) set_.set(static_cast<std::size_t>(m));
  }
  bool contains(Method m) const { return set_.test(static_cast<std::size_t>(m)); }
  // The Allow value: "GET,HEAD", "POST", ...
  std::string allow() const;

 private:
  std::bitset<4> set_;
};

enum class BodyStatus {
  not_read,          // the route reads no body
  read,              // `body` holds it
  unsupported_type,  // the Content-Type was not accepted; the body was left unread
  too_large,         // longer than the rule's limit
  failed,            // the transport failed mid-body; `body_error` says why
};

struct Request {
  Method method = Method::other;
  BodyStatus body_status = BodyStatus::not_read;
  std::string body;
  std::string body_error;
  // The client's socket, when the server looked its owner up (see peer_owner.hpp).
  std::optional<PeerOwner> peer;
};

struct BodyRule {
  std::size_t limit = 0;
  // Whether a Content-Type value announces a body this route reads; called once per
  // Content-Type field (a second field counts as not accepted).
  std::function<bool(std::string_view content_type)> accepts;
};

using Answer = std::variant<Reply, boost::asio::awaitable<Reply>>;
using Handler = std::function<Answer(Request)>;

struct Route {
  std::string path;
  Methods methods{Method::get, Method::head};
  std::optional<Reply> fixed;  // set: the reply to every accepted method, `handler` unused
  Handler handler;
  std::optional<BodyRule> body;
  // Whether the client is watched while the handler's task runs, so that the task
  // is cancelled when the client leaves (see client_watch.hpp). Tasks that never
  // wait long run without it: the watch costs more than they do.
  bool watch_client = true;
};

// GET and HEAD answered with the same reply every time.
Route fixed_route(std::string path, Reply reply);
// The methods answered by `handler`; the body is not read.
Route handler_route(std::string path, Methods methods, Handler handler, bool watch_client = true);

class Router {
 public:
  // A later route for the same path replaces the earlier one.
  void add(Route route);
  // The route of exactly this path, or nullptr.
  const Route* find(std::string_view path) const;

 private:
  std::vector<Route> routes_;
};

}  // namespace tavolet::http
