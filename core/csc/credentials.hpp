#pragma once
// POST /csc/v2/credentials/list and /csc/v2/credentials/authorize: the paired
// phones' identifiers, and SAD tokens for one of them. Both only hold the store's
// mutex for an in-memory scan.
#include <boost/asio/awaitable.hpp>

#include "core/csc/records.hpp"
#include "core/csc/state.hpp"
#include "core/http/reply.hpp"
#include "core/sad/sad_environment.hpp"

namespace tavolet {

boost::asio::awaitable<http::Reply> credentials_list(CscState state);
boost::asio::awaitable<http::Reply> credentials_authorize(CscState state, AuthorizeRequest request);
// The same with the clock and random source SAD tokens are issued from (which
// must outlive the call); the form above uses the system's.
boost::asio::awaitable<http::Reply> credentials_authorize(CscState state, AuthorizeRequest request,
                                                          const SadEnvironment& environment);

}  // namespace tavolet
