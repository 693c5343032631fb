#pragma once
// Anti DNS-rebinding: the API answers only requests addressed to the loopback
// names it is reached by, "127.0.0.1" or "localhost" (any letter case), without a
// port or with the port the server listens on.
#include <string_view>

namespace tavolet::http {

// `authority` is a Host header value or the authority of an absolute-form target;
// `port` the listening port in decimal.
bool is_allowed_host(std::string_view authority, std::string_view port);

}  // namespace tavolet::http
