#pragma once
// By hand, not sdbus-c++-xml2cpp 1.2: its proxies send replies to per-method virtuals and match signals per path.
//
// BlueZ's D-Bus API as typed calls and signals, on a Bus: the ObjectManager, Adapter1,
// Device1 and GattCharacteristic1 methods the link uses, the properties it reads and
// the signals it follows. No other file names a BlueZ interface, method, property or
// signal. A method call goes out when its function is called; reply() awaits it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "core/ble/uuid.hpp"
#include "core/dbus/bus.hpp"

namespace tavolet::ble::bluez {

// The bus machinery BlueZ is reached through.
namespace asio = boost::asio;
using dbus::Bus;
using dbus::Channel;
using dbus::error_text;
using dbus::MethodTarget;
using dbus::PendingCall;
using dbus::receive;
using dbus::ReplyDecoder;
using dbus::run_on;
using dbus::Strand;

// The match rule for every signal bluetoothd sends.
const std::string& bluez_signals_match();

// The kernel's index N of the adapter at /org/bluez/hciN; empty for a path of another shape.
std::optional<unsigned long> adapter_index(const std::string& path);

// StopDiscovery's error text when this client has no discovery session (any more).
inline constexpr std::string_view no_discovery_started = "No discovery started";
// StopDiscovery's error text when the kernel refused to stop the scan as busy; bluetoothd
// has dropped the caller's session all the same.
inline constexpr std::string_view discovery_stop_busy = "Operation already in progress";

// Device1 properties; a member is empty when the dictionary did not carry it (or
// carried it with another type).
struct DeviceProperties {
  std::optional<std::vector<Uuid>> uuids;  // present with the wrong type: empty
  std::optional<bool> connected;
  std::optional<bool> services_resolved;
  // An RSSI, Service Data or Manufacturer Data value came with it: the device is
  // advertising now (bluetoothd sets them from advertising reports only).
  bool advertising = false;
  // By service; entries whose key is not a UUID or whose value is not bytes are left
  // out, and a Service Data of another type counts as absent. Invalidated: empty.
  std::optional<std::map<Uuid, std::vector<uint8_t>>> service_data;
};

// GattCharacteristic1 properties.
struct CharacteristicProperties {
  std::optional<Uuid> uuid;  // empty as well when it does not parse
  std::optional<std::vector<uint8_t>> value;
};

// The interfaces of one object that the link follows.
struct BluezObject {
  bool adapter = false;
  std::optional<DeviceProperties> device;
  std::optional<CharacteristicProperties> characteristic;
};
using ManagedObjects = std::map<std::string, BluezObject>;  // by object path

// ObjectManager.InterfacesAdded.
struct InterfacesAdded {
  std::string path;
  BluezObject object;
};
// ObjectManager.InterfacesRemoved: which of the followed interfaces went.
struct InterfacesRemoved {
  std::string path;
  bool device = false;
  bool characteristic = false;
};
// Properties.PropertiesChanged on a device.
struct DevicePropertiesChanged {
  std::string path;
  DeviceProperties changed;
};
// Properties.PropertiesChanged on a characteristic.
struct CharacteristicPropertiesChanged {
  std::string path;
  CharacteristicProperties changed;
};
using BluezSignal =
    std::variant<InterfacesAdded, InterfacesRemoved, DevicePropertiesChanged, CharacteristicPropertiesChanged>;

// Empty for any other signal, and for one that does not have the shape BlueZ gives it.
std::optional<BluezSignal> decode_signal(sdbus::Message& message);

class ObjectManager {
 public:
  explicit ObjectManager(Bus& bus) : bus_(bus) {}
  // `answered` gets the objects when the reply is processed, before any signal that came after it.
  PendingCall<ManagedObjects> get_managed_objects(std::function<void(const ManagedObjects&)> answered = {});

 private:
  Bus& bus_;
};

enum class Transport { automatic, bredr, le };

struct DiscoveryFilter {
  std::vector<Uuid> uuids;
  Transport transport = Transport::automatic;
};

class Adapter1 {
 public:
  Adapter1(Bus& bus, std::string path) : bus_(bus), path_(std::move(path)) {}
  PendingCall<void> set_discovery_filter(const DiscoveryFilter& filter);
  PendingCall<void> start_discovery();
  PendingCall<void> stop_discovery();
  // Queued without waiting for the reply; flushed when the bus closes.
  void stop_discovery_no_reply();

 private:
  Bus& bus_;
  std::string path_;
};

class Device1 {
 public:
  Device1(Bus& bus, std::string path) : bus_(bus), path_(std::move(path)) {}
  // `answered` runs when a success reply is processed, before any signal that came
  // after it: the caller's state follows the bus's order, not its own resumption.
  PendingCall<void> connect(std::chrono::microseconds timeout, std::function<void()> answered = {});
  PendingCall<void> disconnect(std::function<void()> answered = {});
  // Properties.Get of ServicesResolved: whether GATT discovery is done now.
  PendingCall<bool> services_resolved();
  // Properties.Get of Connected: whether BlueZ has a link to the device now.
  PendingCall<bool> connected();
  // Queued without waiting for the reply; flushed when the bus closes.
  void disconnect_no_reply();

 private:
  PendingCall<bool> bool_property(const char* name);
  Bus& bus_;
  std::string path_;
};

enum class WriteType { command, request };  // without and with the peer's response

class GattCharacteristic1 {
 public:
  GattCharacteristic1(Bus& bus, std::string path) : bus_(bus), path_(std::move(path)) {}
  PendingCall<void> start_notify();
  PendingCall<void> stop_notify();
  PendingCall<void> write_value(const std::vector<uint8_t>& value, WriteType type);

 private:
  Bus& bus_;
  std::string path_;
};

}  // namespace tavolet::ble::bluez
