// macOS: the process behind a loopback TCP connection is not looked up.
#if defined(__APPLE__)
#include "core/http/peer_process.hpp"

namespace tavolet::http {

std::optional<PeerProcess> process_of(const PeerOwner&) { return std::nullopt; }

}  // namespace tavolet::http
#endif
