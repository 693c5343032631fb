// Placeholder until the phone link is in: the route exists and answers 501.
#include "core/csc/endpoints.hpp"

namespace tavolet {

boost::asio::awaitable<ApiReply> sign_hash(CscState, SignHashRequest, const ble::LinkSettings&) {
  co_return ApiReply{501, {}, {}};
}

}  // namespace tavolet
