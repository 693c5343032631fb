#pragma once
// TEMPORARY stand-in until the server branch lands: binds 127.0.0.1:9001 and answers GET /csc/v2/info.
#include <boost/asio/awaitable.hpp>

#include "core/csc/state.hpp"
#include "core/util/error.hpp"

namespace tavolet {

boost::asio::awaitable<Result<void>> serve(CscState state);

}  // namespace tavolet
