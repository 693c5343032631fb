#pragma once
// The wait signal: before it asks its user, the phone that scanned the code notifies
// FF FF 00 00 (a piece header with index 0xFFFF and count 0, which no reply piece can
// have) followed by the 32 bytes HMAC(S, "tavolet-pair-v2 wait" ‖ L(nonce)). Only a
// peripheral that holds S can make it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/pair/request.hpp"

namespace tavolet::pair {

inline constexpr uint8_t wait_signal_header[4] = {0xFF, 0xFF, 0x00, 0x00};
inline constexpr std::size_t wait_signal_size = 4 + 32;

enum class WaitSignal {
  not_one,  // not shaped as a wait signal: a reply piece, or anything else
  valid,    // the header and exactly the 32 bytes of this exchange's wait mac
  forged,   // the header, but another length or another mac: no wait signal
};

// The mac is compared in constant time. Should OpenSSL fail to compute it, the
// notification counts as forged.
WaitSignal read_wait_signal(const Exchange& exchange, std::span<const uint8_t> notification);

}  // namespace tavolet::pair
