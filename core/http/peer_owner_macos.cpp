// macOS offers no per-connection owner look-up for TCP sockets: connections are not
// checked there, and the caller is told so explicitly.
#if defined(__APPLE__)
#include "core/http/peer_owner.hpp"

namespace tavolet::http {

boost::asio::awaitable<OwnerAnswer> owner_of(boost::asio::ip::tcp::endpoint, boost::asio::ip::tcp::endpoint,
                                             OwnerSource) {
  co_return std::optional<PeerOwner>{};
}

}  // namespace tavolet::http
#endif
