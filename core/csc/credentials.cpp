/*
 * Lists the identifiers of the paired devices and issues SAD tokens for one of them. Each handler
 * copies what it needs out of the store inside an inner block, so the lock is released before the
 * token or the reply is made.
 */
#include "core/csc/credentials.hpp"

#include "core/csc/json_body.hpp"

namespace tavolet {

boost::asio::awaitable<http::Reply> credentials_list(CscState state) {
  std::vector<std::string> ids;
  {
    auto store = co_await state.store->lock();
    ids.reserve(store->devices().size());
    for (const auto& device : store->devices()) ids.push_back(device.device_id);
  }
  co_return http::Reply{200, credentials_list_reply(ids), content_type_json, {}};
}

boost::asio::awaitable<http::Reply> credentials_authorize(CscState state, AuthorizeRequest request) {
  return credentials_authorize(std::move(state), std::move(request), system_sad_environment());
}

boost::asio::awaitable<http::Reply> credentials_authorize(CscState state, AuthorizeRequest request,
                                                          const SadEnvironment& environment) {
  bool paired = false;
  {
    auto store = co_await state.store->lock();
    // Only the yes or no leaves the block: the pointer from find belongs to the store and must not
    // be used once the lock is gone.
    paired = store->find(request.credentialID) != nullptr;
  }
  if (!paired) co_return http::Reply::empty(404);
  auto token = state.sad->issue(request.credentialID, environment);
  // Without a working random source or clock there is no token to give.
  if (!token) co_return http::Reply::empty(500);
  co_return http::Reply{200, authorize_reply(*token, sad_lifetime_seconds), content_type_json, {}};
}

}  // namespace tavolet
