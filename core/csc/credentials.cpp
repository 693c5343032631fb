#include <optional>

#include "core/csc/body_reader.hpp"
#include "core/csc/endpoints.hpp"

namespace tavolet {

boost::asio::awaitable<ApiReply> credentials_list(CscState state) {
  std::vector<std::string> ids;
  {
    auto store = co_await state.store->lock();
    ids.reserve(store->devices().size());
    for (const auto& device : store->devices()) ids.push_back(device.device_id);
  }
  co_return ApiReply{200, credentials_list_reply(ids), content_type_json};
}

boost::asio::awaitable<ApiReply> credentials_authorize(CscState state, AuthorizeRequest request) {
  bool paired = false;
  {
    auto store = co_await state.store->lock();
    for (const auto& device : store->devices()) {
      if (device.device_id == request.credentialID) {
        paired = true;
        break;
      }
    }
  }
  if (!paired) co_return ApiReply{404, {}, {}};
  auto token = state.sad->issue(request.credentialID);
  // Without a working random source or clock there is no token to give.
  if (!token) co_return ApiReply{500, {}, {}};
  co_return ApiReply{200, authorize_reply(*token, 120), content_type_json};
}

}  // namespace tavolet
