#include "core/csc/router.hpp"

#include <utility>

#include "core/csc/credential_info.hpp"
#include "core/csc/credentials.hpp"
#include "core/csc/info.hpp"
#include "core/csc/json_body.hpp"
#include "core/csc/sign_hash.hpp"

namespace tavolet {

http::Router build_router(CscState state, SignHashSettings sign) {
  http::Router router;
  router.add(http::fixed_route("/csc/v2/info", info()));
  // List and authorize only hold the store's mutex for an in-memory scan: there is
  // nothing to abandon when their client leaves, so they run without the watch.
  constexpr bool unwatched = false;
  router.add(http::handler_route(
      "/csc/v2/credentials/list", {http::Method::post},
      [state](http::Request) -> http::Answer { return credentials_list(state); }, unwatched));
  router.add(json_route<AuthorizeRequest>(
      "/csc/v2/credentials/authorize",
      [state](AuthorizeRequest request) { return credentials_authorize(state, std::move(request)); }, unwatched));
  router.add(json_route<CredentialInfoRequest>(
      "/csc/v2/credentials/info",
      [state](CredentialInfoRequest request) { return credentials_info(state, std::move(request)); }, unwatched));
  router.add(json_route<SignHashRequest>("/csc/v2/signatures/signHash", [state, sign](SignHashRequest request,
                                                                                     const http::Request& http) {
    return sign_hash(state, std::move(request), sign, http.peer);
  }));
  return router;
}

}  // namespace tavolet
