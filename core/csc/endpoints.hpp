#pragma once
// The four API handlers. Each yields a reply: a status, an optional body and its
// content type (empty content type: no Content-Type header, empty body).
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/ble/link_settings.hpp"
#include "core/csc/records.hpp"
#include "core/csc/state.hpp"
#include "core/sad/sad_environment.hpp"

namespace tavolet {

struct ApiReply {
  unsigned status = 200;
  std::string body;
  std::string_view content_type;  // "application/json", "text/plain; charset=utf-8" or empty
};

ApiReply info();
boost::asio::awaitable<ApiReply> credentials_list(CscState state);
boost::asio::awaitable<ApiReply> credentials_authorize(CscState state, AuthorizeRequest request);
// The same with the clock and random source SAD tokens are issued from (which
// must outlive the call); the form above uses the system's.
boost::asio::awaitable<ApiReply> credentials_authorize(CscState state, AuthorizeRequest request,
                                                       const SadEnvironment& environment);
boost::asio::awaitable<ApiReply> sign_hash(CscState state, SignHashRequest request,
                                           const ble::LinkSettings& link);

}  // namespace tavolet
