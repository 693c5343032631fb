#pragma once
// Both programs ignore SIGPIPE: a write to a connection the peer has closed then fails
// on that connection only (EPIPE) instead of ending the process.
namespace tavolet {

void ignore_sigpipe();

}  // namespace tavolet
