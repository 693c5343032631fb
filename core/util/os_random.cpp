/*
 * Fills a buffer from RAND_bytes part by part and turns a failure into an error that carries
 * OpenSSL's reason; an empty buffer succeeds without a call.
 */
#include "core/util/os_random.hpp"

#include <algorithm>
#include <climits>
#include <string>

#include <openssl/err.h>
#include <openssl/rand.h>

namespace tavolet {

Result<void> os_random(std::span<uint8_t> out) {
  // RAND_bytes counts in int: longer requests are served in parts.
  constexpr std::size_t most_per_call = INT_MAX;
  for (std::size_t done = 0; done < out.size();) {
    const int part = static_cast<int>(std::min(most_per_call, out.size() - done));
    if (RAND_bytes(out.data() + done, part) != 1) {
      unsigned long code = ERR_get_error();
      // Drops what else is queued, so that a later OpenSSL call on this thread does not report it
      // as its own.
      ERR_clear_error();
      char reason[256] = "no reason given";
      if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
      return fail(std::string("the system's random source failed: ") + reason);
    }
    done += static_cast<std::size_t>(part);
  }
  return {};
}

}  // namespace tavolet
