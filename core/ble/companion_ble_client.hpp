#pragma once
// The phone link: finds the Tavolet phone by its service, connects, carries one
// request and its notified reply, and disconnects. Each client is one request's
// own link; nothing is shared between requests.
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/ble/central.hpp"
#include "core/ble/link_settings.hpp"
#include "core/ble/uuid.hpp"
#include "core/util/error.hpp"

namespace tavolet::ble {

inline constexpr Uuid SERVICE_UUID = Uuid::literal("3f8c2d50-0001-4b6e-a000-7d04c5e8b913");
inline constexpr Uuid REQUEST_CHAR_UUID = Uuid::literal("3f8c2d50-0050-4b6e-a000-7d04c5e8b913");
inline constexpr Uuid RESPONSE_CHAR_UUID = Uuid::literal("3f8c2d50-0060-4b6e-a000-7d04c5e8b913");
inline constexpr unsigned SCAN_DURATION_SECS = 10;
inline constexpr unsigned NOTIFY_TIMEOUT_SECS = 30;

// Whether a write_and_notify error is its time-out: the phone never answered.
bool is_notify_timeout(const Error& error);

class CompanionBleClient {
 public:
  // First adapter, a full scan filtered on SERVICE_UUID, first phone found,
  // connect, service discovery. The durations come from the settings.
  static boost::asio::awaitable<Result<CompanionBleClient>> connect(const LinkSettings& settings = {});
  // A phone another road connected, its services discovered.
  explicit CompanionBleClient(std::shared_ptr<Peripheral> connected) : peripheral(std::move(connected)) {}

  boost::asio::awaitable<Result<void>> disconnect();
  // Disconnects `client` on a task of its own on `executor` and returns at once, so that
  // the caller can answer before the stack has taken the link down; the outcome is only
  // logged. The link keeps the phone's turn until then: the next request for the phone
  // connects once this link is down. An exiting program waits for it with
  // platform_sessions_ended.
  static void disconnect_in_background(CompanionBleClient client, boost::asio::any_io_executor executor);

  // Subscribes to response_char, writes the request to request_char without
  // response and returns the first notification of response_char within the time
  // limit, then unsubscribes. Nothing is unsubscribed when the wait fails; past the
  // limit it fails with "BLE notification timed out after <limit>s" ("30s", "0.5s").
  boost::asio::awaitable<Result<std::vector<uint8_t>>> write_and_notify(
      Uuid request_char, Uuid response_char, std::vector<uint8_t> request,
      std::chrono::milliseconds timeout = std::chrono::seconds(NOTIFY_TIMEOUT_SECS));

  std::shared_ptr<Peripheral> peripheral;
};

}  // namespace tavolet::ble
