#pragma once
// The process that holds the client end of a connection, found from the socket's
// owner and inode (see peer_owner.hpp). Linux: the owner's processes under
// /proc/<pid>/fd; reads the file system, so it is asked only when it matters.
// Elsewhere, or when the process is gone: nothing.
#include <sys/types.h>

#include <optional>
#include <string>

#include "core/http/peer_owner.hpp"

namespace tavolet::http {

struct PeerProcess {
  pid_t pid = 0;
  std::string name;        // /proc/<pid>/comm: the raw bytes the kernel keeps (up to 15)
  std::string executable;  // the path of its program, when it can be read
};

std::optional<PeerProcess> process_of(const PeerOwner& owner);

}  // namespace tavolet::http
