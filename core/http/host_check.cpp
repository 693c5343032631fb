/*
 * Splits an authority at its last colon, then checks port and host separately.
 */
#include "core/http/host_check.hpp"

#include <boost/beast/core/string.hpp>

namespace tavolet::http {

bool is_allowed_host(std::string_view authority, std::string_view port) {
  auto colon = authority.rfind(':');
  // Without a colon, `colon` is npos and substr keeps everything.
  auto host = authority.substr(0, colon);
  if (colon != std::string_view::npos && authority.substr(colon + 1) != port) return false;
  return host == "127.0.0.1" || boost::beast::iequals(host, "localhost");
}

}  // namespace tavolet::http
