#pragma once
// The API's routes, matched on the exact path (case-sensitive, no trailing slash, no
// prefix matching; a query string is not part of the path). A route answers either
// GET and HEAD with a fixed reply, or POST through a handler; any other method gets
// 405 with the route's Allow value. build_router attaches the state: every handler
// call receives its own copy of it.
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/ble/link_settings.hpp"
#include "core/csc/body_reader.hpp"
#include "core/csc/endpoints.hpp"
#include "core/csc/state.hpp"

namespace tavolet {

// What a JSON route makes of a buffered body: the handler's (not yet started) reply,
// or the body reader's rejection.
using JsonCall = std::expected<boost::asio::awaitable<ApiReply>, ApiReply>;

struct Route {
  enum class Kind {
    fixed,      // GET and HEAD: `reply`, the same for every request
    post,       // POST: `handler`, the request body is not read
    post_json,  // POST: `json_handler` with the body, after the Content-Type check
  };
  std::string path;
  Kind kind = Kind::fixed;
  ApiReply reply;
  std::function<boost::asio::awaitable<ApiReply>()> handler;
  std::function<JsonCall(std::string_view body)> json_handler;
  // Whether the client is watched while the handler runs, so that the handler is
  // cancelled when the client leaves (see peer_watch.hpp). Handlers that never wait
  // long run without it: the watch costs more than they do.
  bool watch_client = true;

  std::string_view allow() const { return kind == Kind::fixed ? "GET,HEAD" : "POST"; }
};

class Router {
 public:
  void add_fixed(std::string path, ApiReply reply);
  void add_post(std::string path, std::function<boost::asio::awaitable<ApiReply>()> handler,
                bool watch_client = true);

  // `handler` is called with the body read into a Record.
  template <class Record, class Handler>
  void add_post_json(std::string path, Handler handler, bool watch_client = true) {
    Route route;
    route.path = std::move(path);
    route.kind = Route::Kind::post_json;
    route.watch_client = watch_client;
    route.json_handler = [handler = std::move(handler)](std::string_view body) -> JsonCall {
      auto record = read_json_body<Record>(body);
      if (!record) return std::unexpected(std::move(record.error()));
      return handler(std::move(*record));
    };
    add(std::move(route));
  }

  // The route of exactly this path, or nullptr. A later route replaces an earlier one.
  const Route* find(std::string_view path) const;

 private:
  void add(Route route);
  std::vector<Route> routes_;
};

// The four API routes. `info` never changes, so its reply is rendered once here.
Router build_router(CscState state, ble::LinkSettings link = {});

}  // namespace tavolet
