#pragma once
// Invariant checks for the fuzz targets: a failed check prints what broke and aborts,
// which libFuzzer reports as a crash with the input saved.
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tavolet::fuzz {

[[noreturn]] inline void check_failed(const char* what, std::string_view detail, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n  %.*s\n", file, line, what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

}  // namespace tavolet::fuzz

#define FUZZ_CHECK(cond, detail) \
  ((cond) ? (void)0 : ::tavolet::fuzz::check_failed(#cond, (detail), __FILE__, __LINE__))
