/*
 * Sorts a notification by its leading header bytes, then checks the rest against the MAC computed
 * from the exchange's secret and nonce.
 */
#include "core/pair/wait_signal.hpp"

#include <algorithm>

#include "core/pair/macs.hpp"

namespace tavolet::pair {

WaitSignal read_wait_signal(const Exchange& exchange, std::span<const uint8_t> notification) {
  const std::span<const uint8_t> header(wait_signal_header);
  // The length is tested first because std::equal reads a full header's worth from the
  // notification.
  if (notification.size() < header.size() || !std::equal(header.begin(), header.end(), notification.begin()))
    return WaitSignal::not_one;
  auto expected = wait_mac(exchange.secret, exchange.nonce);
  if (!expected || !same_mac(notification.subspan(header.size()), *expected)) return WaitSignal::forged;
  return WaitSignal::valid;
}

}  // namespace tavolet::pair
