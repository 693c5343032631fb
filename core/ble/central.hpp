#pragma once
// The Bluetooth LE central operations the phone link uses, independent of the
// platform's Bluetooth stack. Every operation is awaitable on the Asio runtime and
// reports failures as Result values carrying the stack's own message text.
//
// Cancellation: an operation awaited by a cancelled coroutine (Asio per-operation
// cancellation) ends promptly by throwing boost::system::system_error
// (operation_aborted), like every Asio operation; it makes no further calls to the
// stack. Releasing the last handle of a link (manager, adapter, peripheral, stream)
// releases everything the link holds in the stack.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/ble/uuid.hpp"
#include "core/util/error.hpp"

namespace tavolet::ble {

template <class T>
using Task = boost::asio::awaitable<Result<T>>;

struct Characteristic {
  Uuid uuid;
  std::string id;  // the backend's handle for it; opaque to callers
};

struct Notification {
  Uuid characteristic;
  std::vector<uint8_t> value;
};

struct ScanFilter {
  std::vector<Uuid> services;  // only peripherals advertising one of these are reported
};

class Peripheral;

// What the stack holds of a peripheral heard by a scan, its advertising data and
// scan response merged: the advertised services and the Service Data by service.
struct Advertisement {
  std::shared_ptr<Peripheral> peripheral;
  std::vector<Uuid> services;
  std::map<Uuid, std::vector<uint8_t>> service_data;
};

// The advertisements of one scan, in the order the stack reports them.
class AdvertisementStream {
 public:
  virtual ~AdvertisementStream() = default;
  // The next advertisement, or nullopt once the scan has stopped.
  virtual Task<std::optional<Advertisement>> next() = 0;
};

// Notifications of one peripheral, from the moment the stream was obtained.
class NotificationStream {
 public:
  virtual ~NotificationStream() = default;
  // The next notification, or nullopt once the stream has ended (link lost).
  virtual Task<std::optional<Notification>> next() = 0;
};

class Peripheral {
 public:
  virtual ~Peripheral() = default;
  // The stack's name for it (a D-Bus object path for BlueZ), for log lines.
  virtual std::string name() const = 0;
  virtual Task<void> connect() = 0;
  // Completes once the services and their characteristics are known.
  virtual Task<void> discover_services() = 0;
  // The characteristics found by service discovery, in the stack's order.
  virtual Task<std::vector<Characteristic>> characteristics() = 0;
  virtual Task<void> subscribe(const Characteristic& characteristic) = 0;
  virtual Task<void> unsubscribe(const Characteristic& characteristic) = 0;
  virtual Task<std::shared_ptr<NotificationStream>> notifications() = 0;
  virtual Task<void> write_without_response(const Characteristic& characteristic,
                                            std::vector<uint8_t> value) = 0;
  // Completes once the peripheral acknowledged the write; a value longer than one
  // packet reaches it whole.
  virtual Task<void> write_with_response(const Characteristic& characteristic, std::vector<uint8_t> value) = 0;
  virtual Task<void> disconnect() = 0;
};

class Adapter {
 public:
  virtual ~Adapter() = default;
  // The stack's name for it (a D-Bus object path for BlueZ), for log lines.
  virtual std::string name() const = 0;
  virtual Task<void> start_scan(ScanFilter filter) = 0;
  virtual Task<void> stop_scan() = 0;
  // Peripherals discovered by the scan that match its filter, in the stack's order.
  virtual Task<std::vector<std::shared_ptr<Peripheral>>> peripherals() = 0;
  // The running scan's peripherals that match its filter, from the scan's start
  // whenever the stream is obtained: each one the stack already held when the scan
  // started, and each one heard advertising, with all the stack holds of it by then
  // (one may come several times; before the stream is obtained only its latest
  // state is kept). Ends once the scan stops.
  virtual Task<std::shared_ptr<AdvertisementStream>> advertisements() = 0;
};

class Manager {
 public:
  virtual ~Manager() = default;
  virtual Task<std::vector<std::shared_ptr<Adapter>>> adapters() = 0;
};

// Obtains a fresh manager: each call starts an independent session with the stack.
using ManagerFactory = std::function<Task<std::shared_ptr<Manager>>()>;

// The platform's backend: BlueZ over D-Bus on Linux.
Task<std::shared_ptr<Manager>> open_platform_manager();

// Waits until every session of the platform's backend that this process opened has
// ended: its last handle released and its end carried out on the runtime (a scan it
// runs stopped, a phone it connected disconnected, the messages sent). False when
// `limit` passed first. For a program about to exit, whose runtime drops what is
// still pending.
boost::asio::awaitable<bool> platform_sessions_ended(std::chrono::milliseconds limit);

}  // namespace tavolet::ble
