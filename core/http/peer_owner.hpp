#pragma once
// Who owns the client end of a loopback TCP connection: the user id (and the socket's
// inode) of the socket at the other end, asked of the kernel by the connection's exact
// addresses and ports.
//
// Linux: NETLINK_SOCK_DIAG first; when netlink is not available, /proc/net/tcp and
// /proc/net/tcp6. A look-up that takes longer than one second fails. macOS has no
// per-connection owner look-up for TCP: there the answer is "not checked" (nullopt).
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/util/error.hpp"

namespace tavolet::http {

struct PeerOwner {
  uid_t uid = 0;
  uint64_t inode = 0;  // the client socket's inode, for finding the process that holds it
};

using OwnerAnswer = Result<std::optional<PeerOwner>>;

// Where the owner is looked up: the kernel with the files as fallback, or the files
// alone (for tests of the fallback).
enum class OwnerSource { kernel, proc_files };

// `local` and `remote` are the server's view of the connection. Fails when the
// client socket is gone, when no source answers, or after one second.
boost::asio::awaitable<OwnerAnswer> owner_of(boost::asio::ip::tcp::endpoint local,
                                             boost::asio::ip::tcp::endpoint remote,
                                             OwnerSource source = OwnerSource::kernel);

// The look-up a server uses; owner_of unless a test substitutes its own.
using OwnerLookup =
    std::function<boost::asio::awaitable<OwnerAnswer>(boost::asio::ip::tcp::endpoint, boost::asio::ip::tcp::endpoint)>;

}  // namespace tavolet::http
