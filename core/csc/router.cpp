#include "core/csc/router.hpp"

#include <algorithm>

namespace tavolet {

void Router::add_fixed(std::string path, ApiReply reply) {
  Route route;
  route.path = std::move(path);
  route.kind = Route::Kind::fixed;
  route.reply = std::move(reply);
  add(std::move(route));
}

void Router::add_post(std::string path, std::function<boost::asio::awaitable<ApiReply>()> handler,
                      bool watch_client) {
  Route route;
  route.path = std::move(path);
  route.kind = Route::Kind::post;
  route.watch_client = watch_client;
  route.handler = std::move(handler);
  add(std::move(route));
}

void Router::add(Route route) {
  auto same = std::find_if(routes_.begin(), routes_.end(), [&](const Route& r) { return r.path == route.path; });
  if (same != routes_.end()) *same = std::move(route);
  else routes_.push_back(std::move(route));
}

const Route* Router::find(std::string_view path) const {
  for (const auto& route : routes_)
    if (route.path == path) return &route;
  return nullptr;
}

Router build_router(CscState state, ble::LinkSettings link) {
  Router router;
  router.add_fixed("/csc/v2/info", info());
  // List and authorize only hold the store's mutex for an in-memory scan: there is
  // nothing to abandon when their client leaves, so they run without the watch.
  constexpr bool unwatched = false;
  router.add_post("/csc/v2/credentials/list", [state] { return credentials_list(state); }, unwatched);
  router.add_post_json<AuthorizeRequest>(
      "/csc/v2/credentials/authorize",
      [state](AuthorizeRequest request) { return credentials_authorize(state, std::move(request)); }, unwatched);
  router.add_post_json<SignHashRequest>("/csc/v2/signatures/signHash",
                                        [state, link](SignHashRequest request) {
                                          return sign_hash(state, std::move(request), link);
                                        });
  return router;
}

}  // namespace tavolet
