/*
 * Translates between typed C++ values and BlueZ's D-Bus messages. Going out, the method wrappers
 * name the destination, path, interface and member, and pass the bus a decoder that turns the
 * reply into the result type. Coming in, decode_signal() reads a raw signal into one of the
 * BluezSignal alternatives. Both directions meet in object_of() and the property helpers below it,
 * which turn loosely typed dictionaries into optional fields, so the snapshot from
 * get_managed_objects() and later changes reach the caller in the same form.
 */
#include "core/ble/bluez/bluez_interfaces.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace tavolet::ble::bluez {
namespace {

const std::string bluez_service = "org.bluez";
const std::string object_manager_interface = "org.freedesktop.DBus.ObjectManager";
const std::string properties_interface = "org.freedesktop.DBus.Properties";
const std::string adapter_interface = "org.bluez.Adapter1";
const std::string device_interface = "org.bluez.Device1";
const std::string characteristic_interface = "org.bluez.GattCharacteristic1";

// sd-bus's own default, stated so that every call says what it waits for.
constexpr std::chrono::seconds call_timeout{25};

using Properties = std::map<std::string, sdbus::Variant>;
using Interfaces = std::map<std::string, Properties>;

void no_values(sdbus::MethodReply&) {}

// A decoder of a reply without values that runs `answered` (the decoder only runs for a success reply).
ReplyDecoder<void> then(std::function<void()> answered) {
  // Calling an empty std::function would throw, so a missing callback is replaced by the decoder
  // that does nothing.
  if (!answered) return no_values;
  return [answered = std::move(answered)](sdbus::MethodReply&) { answered(); };
}

// Missing and wrongly typed both come back as empty. The type is checked first because get()
// throws on a mismatch.
template <class T>
std::optional<T> property(const Properties& properties, const char* name) {
  auto it = properties.find(name);
  if (it == properties.end() || !it->second.containsValueOfType<T>()) return std::nullopt;
  return it->second.get<T>();
}

// Drops what it cannot use instead of failing: of three strings with one that does not parse, two
// UUIDs come back, and a value of another type gives an empty list.
std::vector<Uuid> uuids_of(const sdbus::Variant& value) {
  std::vector<Uuid> out;
  if (!value.containsValueOfType<std::vector<std::string>>()) return out;
  for (const auto& text : value.get<std::vector<std::string>>())
    if (auto uuid = Uuid::parse(text)) out.push_back(*uuid);
  return out;
}

// The value of ServiceData is itself a dictionary from string to variant, so the Properties type
// fits it too. A dictionary whose entries are all unusable gives an empty map, which differs from
// the empty optional for a property that was not sent.
std::optional<std::map<Uuid, std::vector<uint8_t>>> service_data_of(const Properties& properties) {
  auto wire = property<Properties>(properties, "ServiceData");
  if (!wire) return std::nullopt;
  std::map<Uuid, std::vector<uint8_t>> data;
  for (const auto& [key, value] : *wire) {
    auto uuid = Uuid::parse(key);
    if (uuid && value.containsValueOfType<std::vector<uint8_t>>()) data[*uuid] = value.get<std::vector<uint8_t>>();
  }
  return data;
}

DeviceProperties device_properties(const Properties& properties) {
  DeviceProperties device;
  // Looked up by hand instead of through property(), so that a UUIDs entry of the wrong type still
  // sets the member, to an empty list.
  if (auto uuids = properties.find("UUIDs"); uuids != properties.end()) device.uuids = uuids_of(uuids->second);
  device.connected = property<bool>(properties, "Connected");
  device.services_resolved = property<bool>(properties, "ServicesResolved");
  // Only the presence of the keys counts here, whatever the type of their values.
  device.advertising =
      properties.contains("RSSI") || properties.contains("ServiceData") || properties.contains("ManufacturerData");
  device.service_data = service_data_of(properties);
  return device;
}

CharacteristicProperties characteristic_properties(const Properties& properties) {
  CharacteristicProperties characteristic;
  if (auto uuid = property<std::string>(properties, "UUID")) characteristic.uuid = Uuid::parse(*uuid);
  characteristic.value = property<std::vector<uint8_t>>(properties, "Value");
  return characteristic;
}

// An object with none of the three interfaces gives a BluezObject with nothing set;
// managed_objects_of() keeps such objects in its map as well.
BluezObject object_of(const Interfaces& interfaces) {
  BluezObject object;
  object.adapter = interfaces.contains(adapter_interface);
  if (auto device = interfaces.find(device_interface); device != interfaces.end())
    object.device = device_properties(device->second);
  if (auto characteristic = interfaces.find(characteristic_interface); characteristic != interfaces.end())
    object.characteristic = characteristic_properties(characteristic->second);
  return object;
}

ManagedObjects managed_objects_of(sdbus::MethodReply& reply) {
  std::map<sdbus::ObjectPath, Interfaces> wire;
  reply >> wire;
  ManagedObjects objects;
  for (const auto& [path, interfaces] : wire) objects.emplace(path, object_of(interfaces));
  return objects;
}

// The switch has no default, so a compiler can warn when a new enumerator is not handled;
// automatic leaves the switch and shares the final return.
std::string transport_name(Transport transport) {
  switch (transport) {
    case Transport::bredr: return "bredr";
    case Transport::le: return "le";
    case Transport::automatic: break;
  }
  return "auto";
}

std::string write_type_name(WriteType type) { return type == WriteType::command ? "command" : "request"; }

}  // namespace

// Accepts the prefix followed by decimal digits and nothing else: "/org/bluez/hci10" gives 10,
// while "/org/bluez/hci0/dev_1" is refused because parsing stops at the slash.
std::optional<unsigned long> adapter_index(const std::string& path) {
  static const std::string prefix = "/org/bluez/hci";
  if (path.rfind(prefix, 0) != 0 || path.size() == prefix.size()) return std::nullopt;
  unsigned long value = 0;
  auto [end, ec] = std::from_chars(path.data() + prefix.size(), path.data() + path.size(), value);
  // The error code covers a missing number and one too large for unsigned long; the end pointer
  // covers text left over after the digits.
  if (ec != std::errc() || end != path.data() + path.size()) return std::nullopt;
  return value;
}

const std::string& bluez_signals_match() {
  static const std::string rule = "type='signal',sender='" + bluez_service + "'";
  return rule;
}

// Picks the signal by interface and member before reading the body, because extraction is
// sequential and has to follow each signal's own argument order. A body that does not fit makes
// the extraction throw, which ends in the empty result.
std::optional<BluezSignal> decode_signal(sdbus::Message& message) {
  try {
    auto interface = message.getInterfaceName();
    auto member = message.getMemberName();
    if (interface == object_manager_interface && member == "InterfacesAdded") {
      sdbus::ObjectPath path;
      Interfaces interfaces;
      message >> path >> interfaces;
      return InterfacesAdded{path, object_of(interfaces)};
    }
    if (interface == object_manager_interface && member == "InterfacesRemoved") {
      sdbus::ObjectPath path;
      std::vector<std::string> names;
      message >> path >> names;
      InterfacesRemoved removed{path};
      // The flags only ever go from false to true, so the order of the names does not matter. A
      // signal that names other interfaces alone is still returned, with both flags false.
      for (const auto& name : names) {
        removed.device = removed.device || name == device_interface;
        removed.characteristic = removed.characteristic || name == characteristic_interface;
      }
      return removed;
    }
    if (interface == properties_interface && member == "PropertiesChanged") {
      std::string changed_interface;
      Properties changed;
      std::vector<std::string> invalidated;
      message >> changed_interface >> changed >> invalidated;
      if (changed_interface == device_interface) {
        // The body of PropertiesChanged starts with the interface name and carries no object path,
        // so the path comes from the message header, unlike in the two ObjectManager signals.
        DevicePropertiesChanged signal{message.getPath(), device_properties(changed)};
        // An invalidated property is listed by name without its new value. emplace() sets an empty
        // map, so the receiver sees that the old data is void; an empty optional would read as no
        // change.
        if (std::find(invalidated.begin(), invalidated.end(), "ServiceData") != invalidated.end())
          signal.changed.service_data.emplace();
        return signal;
      }
      if (changed_interface == characteristic_interface)
        return CharacteristicPropertiesChanged{message.getPath(), characteristic_properties(changed)};
    }
  } catch (const sdbus::Error&) {
    // Not the shape BlueZ gives this signal: ignored like any other.
  }
  return std::nullopt;
}

// The callback sees the objects inside the decoder, before they are returned as the result of the
// PendingCall, so both get the same snapshot.
PendingCall<ManagedObjects> ObjectManager::get_managed_objects(std::function<void(const ManagedObjects&)> answered) {
  return bus_.call<ManagedObjects>({bluez_service, "/", object_manager_interface, "GetManagedObjects"}, call_timeout,
                                   [answered = std::move(answered)](sdbus::MethodReply& reply) {
                                     auto objects = managed_objects_of(reply);
                                     if (answered) answered(objects);
                                     return objects;
                                   });
}

// Both keys are sent every time: a default filter goes out as an empty UUIDs list with Transport
// "auto". The UUIDs travel as text.
PendingCall<void> Adapter1::set_discovery_filter(const DiscoveryFilter& filter) {
  std::vector<std::string> uuids;
  for (const auto& uuid : filter.uuids) uuids.push_back(uuid.to_string());
  std::map<std::string, sdbus::Variant> dictionary{{"UUIDs", sdbus::Variant(uuids)},
                                                   {"Transport", sdbus::Variant(transport_name(filter.transport))}};
  return bus_.call<void>({bluez_service, path_, adapter_interface, "SetDiscoveryFilter"}, call_timeout, no_values,
                         dictionary);
}

PendingCall<void> Adapter1::start_discovery() {
  return bus_.call<void>({bluez_service, path_, adapter_interface, "StartDiscovery"}, call_timeout, no_values);
}

PendingCall<void> Adapter1::stop_discovery() {
  return bus_.call<void>({bluez_service, path_, adapter_interface, "StopDiscovery"}, call_timeout, no_values);
}

void Adapter1::stop_discovery_no_reply() {
  bus_.send_no_reply({bluez_service, path_, adapter_interface, "StopDiscovery"});
}

// The caller sets the time limit here, while the other calls in this file that wait for a reply
// use call_timeout.
PendingCall<void> Device1::connect(std::chrono::microseconds timeout, std::function<void()> answered) {
  return bus_.call<void>({bluez_service, path_, device_interface, "Connect"}, timeout, then(std::move(answered)));
}

PendingCall<void> Device1::disconnect(std::function<void()> answered) {
  return bus_.call<void>({bluez_service, path_, device_interface, "Disconnect"}, call_timeout,
                         then(std::move(answered)));
}

// The decoder keeps the pointer, not a copy of the text, and runs when the reply arrives, so name
// must outlive the call; both callers pass string literals.
PendingCall<bool> Device1::bool_property(const char* name) {
  return bus_.call<bool>({bluez_service, path_, properties_interface, "Get"}, call_timeout,
                         [name](sdbus::MethodReply& reply) {
                           sdbus::Variant value;
                           reply >> value;
                           // Throws where property() would return empty, because the result is a
                           // plain bool and has no way to say that the value is missing.
                           if (!value.containsValueOfType<bool>())
                             throw sdbus::Error("org.freedesktop.DBus.Error.InvalidArgs",
                                                std::string(name) + " is not a boolean");
                           return value.get<bool>();
                         },
                         device_interface, std::string(name));
}

PendingCall<bool> Device1::services_resolved() { return bool_property("ServicesResolved"); }

PendingCall<bool> Device1::connected() { return bool_property("Connected"); }

void Device1::disconnect_no_reply() { bus_.send_no_reply({bluez_service, path_, device_interface, "Disconnect"}); }

PendingCall<void> GattCharacteristic1::start_notify() {
  return bus_.call<void>({bluez_service, path_, characteristic_interface, "StartNotify"}, call_timeout, no_values);
}

PendingCall<void> GattCharacteristic1::stop_notify() {
  return bus_.call<void>({bluez_service, path_, characteristic_interface, "StopNotify"}, call_timeout, no_values);
}

// The arguments go out in the order given, first the bytes and then the options; the "type" option
// is what tells a write command from a write request.
PendingCall<void> GattCharacteristic1::write_value(const std::vector<uint8_t>& value, WriteType type) {
  std::map<std::string, sdbus::Variant> options{{"type", sdbus::Variant(write_type_name(type))}};
  return bus_.call<void>({bluez_service, path_, characteristic_interface, "WriteValue"}, call_timeout, no_values,
                         value, options);
}

}  // namespace tavolet::ble::bluez
