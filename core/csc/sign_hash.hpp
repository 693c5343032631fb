#pragma once
// POST /csc/v2/signatures/signHash: check the SAD, decode the first hash, and have
// the phone sign it over the Bluetooth LE link.
#include <boost/asio/awaitable.hpp>

#include "core/ble/link_settings.hpp"
#include "core/csc/records.hpp"
#include "core/csc/state.hpp"
#include "core/http/reply.hpp"

namespace tavolet {

boost::asio::awaitable<http::Reply> sign_hash(CscState state, SignHashRequest request,
                                              const ble::LinkSettings& link);

}  // namespace tavolet
