#pragma once
// The pairing road on the phone link: finds the phone that advertises a pairing
// code's tag, connects, writes the pairing request with response and hands each
// notified piece of the reply to the caller until the caller has it whole. The bytes
// it looks for, writes and collects are given to it: it knows nothing of their format.
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/ble/central.hpp"
#include "core/ble/companion_ble_client.hpp"
#include "core/util/error.hpp"

namespace tavolet::ble {

enum class PairingStep { waiting_for_phone, connecting, waiting_for_confirmation };

struct PairingRoad {
  std::vector<uint8_t> tag;      // the Service Data under SERVICE_UUID that marks the phone to pair
  std::vector<uint8_t> request;  // written with response to REQUEST_CHAR_UUID
  // Each notified value of RESPONSE_CHAR_UUID after the write, in arrival order: true
  // once the reply is whole; an error ends the road with that error.
  std::function<Result<bool>(std::span<const uint8_t>)> take_piece;
  std::function<void(PairingStep)> on_step;  // may be empty
  // The code's expiry: no phone by then ends the road. Default: 5 minutes from now.
  std::chrono::steady_clock::time_point find_until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  std::chrono::milliseconds connect_limit{std::chrono::seconds(30)};  // Connect plus service discovery
  std::chrono::milliseconds reply_limit{std::chrono::seconds(60)};    // every piece within this of the write
  ManagerFactory open_manager;                                        // empty: the platform's
};

// First adapter; a scan filtered on SERVICE_UUID with no fixed duration: the first
// peripheral whose Service Data under SERVICE_UUID equals `tag` (held by the stack
// when the scan starts, or heard later) is connected at once, the scan stopped first;
// every other peripheral is ignored. Then services and characteristics as the signing
// link finds them, notifications on, the request written with response, and the
// pieces handed to take_piece until it says whole. Returns the still-connected
// phone, unsubscribed: the caller uses the reply, then disconnects it.
//
// Errors: "No Bluetooth adapter found", "The pairing code expired before a phone
// used it", "Cannot connect to the phone: <why>", "Characteristic <uuid> not found",
// "Cannot send the request to the phone: <why>", "The phone did not answer within
// <limit> s", "The phone went away before its reply was complete", take_piece's own.
//
// Cancellation (Asio) ends the road at once: the scan is stopped (StopDiscovery sent)
// and the link released as the session closes; nothing else is called.
boost::asio::awaitable<Result<CompanionBleClient>> run_pairing_road(PairingRoad road);

}  // namespace tavolet::ble
