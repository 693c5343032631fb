#pragma once
// The pairing road on the phone link: one session with the stack in which a pairing
// finds a peripheral by the Service Data it advertises, connects to it (again after
// its link dropped), writes to it with response and reads what it notifies, each step
// before a deadline the caller gives. It knows nothing of the bytes it looks for,
// writes and reads: the pairing session decides what they mean and which peripheral
// to try next.
//
// Releasing a road lets go of everything without waiting for the stack: a scan still
// running is stopped and a peripheral it connected is disconnected as the session
// ends (BlueZ: StopDiscovery and Disconnect sent, their answers not awaited).
// disconnect() is the way that waits for the answer.
//
// Cancellation (Asio) of any step ends it at once by throwing operation_aborted, as
// in central.hpp; the road is then only good for being released.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/ble/central.hpp"
#include "core/util/error.hpp"

namespace tavolet::ble {

class PairingRoad {
 public:
  using Clock = std::chrono::steady_clock;

  // A session of its own (open_manager empty: the platform's) on the stack's first
  // adapter. Errors: "Bluetooth is not available: <the stack's words>", "No Bluetooth
  // adapter found".
  static Task<std::unique_ptr<PairingRoad>> open(ManagerFactory open_manager = {});

  PairingRoad(const PairingRoad&) = delete;
  PairingRoad& operator=(const PairingRoad&) = delete;
  ~PairingRoad();

  // Starts a scan filtered on SERVICE_UUID, with no fixed duration. Errors: "Bluetooth
  // cannot scan (is it switched on?): <the stack's words>", the stack's own.
  Task<void> scan();

  // Follows the running scan (every peripheral the stack held when it started, every one
  // heard since) until a peripheral whose Service Data under SERVICE_UUID equals `tag`
  // and whose name is not in `skip` shows up; stops the scan (awaiting the answer) and
  // makes it the road's peripheral, whose name it returns. Errors: "The pairing code
  // expired before a phone used it" once `until` has passed (the scan stopped), "The
  // Bluetooth scan ended before the phone was found", the stack's own.
  Task<std::string> find(std::span<const uint8_t> tag, const std::set<std::string>& skip, Clock::time_point until);

  // Connects to the road's peripheral, opens the stream of its notifications (it
  // listens from the moment the link is up, so no answer is missed), discovers its
  // services and turns notifications of RESPONSE_CHAR_UUID on, all within `limit`.
  // After the link dropped it does the same again, turning notifications off first: the
  // peripheral then sees a subscription of the road's own (BlueZ renews a dropped
  // link's subscription by itself as the services are resolved). Errors: "Cannot
  // connect to the phone: no connection within <limit>", "Cannot connect to the phone:
  // <the stack's words>", "Characteristic <uuid> not found".
  Task<void> connect(std::chrono::milliseconds limit);

  // Writes the value to REQUEST_CHAR_UUID with response (BlueZ sends a long value
  // whole) and waits for the peripheral's answer until `until`. Errors: "Cannot write
  // to the phone: <the stack's words>", "Cannot write to the phone: no answer in
  // time", "Cannot write to the phone: not connected".
  Task<void> write(std::vector<uint8_t> value, Clock::time_point until);

  // What came of waiting for the next notification.
  struct Next {
    enum class Kind { value, timed_out, link_lost };
    Kind kind = Kind::timed_out;
    std::vector<uint8_t> value;  // for Kind::value: the value notified on RESPONSE_CHAR_UUID
  };
  // The next value notified on RESPONSE_CHAR_UUID since the last connect() (those of
  // other characteristics are dropped); timed_out once `until` has passed, link_lost
  // once the link is down (until the next connect()). Errors: the stack's own.
  Task<Next> next(Clock::time_point until);

  // Disconnects the peripheral and waits for the stack's answer (BlueZ: about 2 s).
  Task<void> disconnect();

 private:
  PairingRoad() = default;

  std::shared_ptr<Manager> manager_;
  std::shared_ptr<Adapter> adapter_;
  std::shared_ptr<AdvertisementStream> advertisements_;  // of the running scan
  std::shared_ptr<Peripheral> phone_;
  std::optional<Characteristic> request_char_;
  std::shared_ptr<NotificationStream> notifications_;
  bool subscribed_before_ = false;  // notifications of the road's peripheral were on once
};

}  // namespace tavolet::ble
