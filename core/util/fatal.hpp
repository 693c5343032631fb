#pragma once
// The fatal exit of both programs: for start-up failures that leave nothing to run.
#include <string_view>

namespace tavolet {

inline constexpr int fatal_exit_status = 101;

// Flushes standard output, writes `message` and a line end to standard error and ends
// the process at once (no destructors, no atexit handlers) with fatal_exit_status.
[[noreturn]] void fatal(std::string_view message);

}  // namespace tavolet
