/*
 * Builds routes and looks them up. The two factory functions fill in a Route, and Router keeps
 * routes in a vector searched linearly by exact path; add() keeps the paths unique, so find() can
 * stop at the first match.
 */
#include "core/http/route.hpp"

#include <algorithm>

namespace tavolet::http {

std::string Methods::allow() const {
  static constexpr std::pair<Method, std::string_view> names[] = {
      {Method::get, "GET"}, {Method::head, "HEAD"}, {Method::post, "POST"}};
  std::string out;
  for (auto [method, name] : names) {
    if (!contains(method)) continue;
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

Route fixed_route(std::string path, Reply reply) {
  Route route;
  route.path = std::move(path);
  route.fixed = std::move(reply);
  return route;
}

Route handler_route(std::string path, Methods methods, Handler handler, bool watch_client) {
  Route route;
  route.path = std::move(path);
  route.methods = methods;
  route.handler = std::move(handler);
  route.watch_client = watch_client;
  return route;
}

void Router::add(Route route) {
  auto same = std::find_if(routes_.begin(), routes_.end(), [&](const Route& r) { return r.path == route.path; });
  if (same != routes_.end()) *same = std::move(route);
  else routes_.push_back(std::move(route));
}

// The result points into the vector, so a later add() can invalidate it or change the route behind
// it.
const Route* Router::find(std::string_view path) const {
  for (const auto& route : routes_)
    if (route.path == path) return &route;
  return nullptr;
}

}  // namespace tavolet::http
