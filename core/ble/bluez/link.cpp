#include "core/ble/bluez/link.hpp"

#include <algorithm>
#include <charconv>

namespace tavolet::ble::bluez {
namespace {

constexpr const char* kService = "org.bluez";
constexpr const char* kAdapter = "org.bluez.Adapter1";
constexpr const char* kDevice = "org.bluez.Device1";
constexpr const char* kCharacteristic = "org.bluez.GattCharacteristic1";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";

// BlueZ replies to Connect once the link is up; the kernel gives up on an LE
// connection attempt well before this.
constexpr std::chrono::seconds kConnectTimeout{60};
constexpr std::chrono::seconds kCallTimeout{25};

using Properties = std::map<std::string, sdbus::Variant>;
using Interfaces = std::map<std::string, Properties>;

bool is_below(const std::string& path, const std::string& parent) {
  return path.size() > parent.size() + 1 && path.compare(0, parent.size(), parent) == 0 &&
         path[parent.size()] == '/';
}

std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Adapters in the order of their index: /org/bluez/hci2 before /org/bluez/hci10.
// Paths of another shape follow, in path order.
bool adapter_before(const std::string& a, const std::string& b) {
  auto index = [](const std::string& path) -> std::optional<unsigned long> {
    static const std::string prefix = "/org/bluez/hci";
    if (path.rfind(prefix, 0) != 0 || path.size() == prefix.size()) return std::nullopt;
    unsigned long value = 0;
    auto [end, ec] = std::from_chars(path.data() + prefix.size(), path.data() + path.size(), value);
    if (ec != std::errc() || end != path.data() + path.size()) return std::nullopt;
    return value;
  };
  auto ia = index(a), ib = index(b);
  if (ia && ib) return *ia < *ib;
  if (ia || ib) return ia.has_value();
  return a < b;
}

std::vector<Uuid> uuids_of(const sdbus::Variant& value) {
  std::vector<Uuid> out;
  if (!value.containsValueOfType<std::vector<std::string>>()) return out;
  for (const auto& text : value.get<std::vector<std::string>>())
    if (auto uuid = Uuid::parse(text)) out.push_back(*uuid);
  return out;
}

std::optional<bool> bool_of(const Properties& properties, const char* name) {
  auto it = properties.find(name);
  if (it == properties.end() || !it->second.containsValueOfType<bool>()) return std::nullopt;
  return it->second.get<bool>();
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<Link>>> Link::open(Strand strand) {
  std::shared_ptr<Link> link(new Link());
  std::weak_ptr<Link> weak = link;
  auto bus = Bus::open(
      strand, "type='signal',sender='org.bluez'",
      [weak](sdbus::Message& message) {
        if (auto self = weak.lock()) self->on_signal(message);
      },
      [weak](const std::string& reason) {
        if (auto self = weak.lock()) self->on_lost(reason);
      });
  if (!bus) co_return std::unexpected(bus.error());
  link->bus_ = std::move(*bus);
  co_return link;
}

sdbus::MethodCall Link::method(const std::string& path, const std::string& interface, const std::string& member) {
  return bus_->method_call(kService, path, interface, member);
}

asio::awaitable<Result<void>> Link::simple_call(const std::string& path, const std::string& interface,
                                                const std::string& member, std::chrono::microseconds timeout) {
  auto reply = co_await bus_->call(method(path, interface, member), timeout);
  if (!reply) co_return std::unexpected(reply.error());
  co_return Result<void>{};
}

asio::awaitable<Result<std::map<sdbus::ObjectPath, Interfaces>>> Link::managed_objects() {
  auto reply = co_await bus_->call(method("/", kObjectManager, "GetManagedObjects"), kCallTimeout);
  if (!reply) co_return std::unexpected(reply.error());
  std::map<sdbus::ObjectPath, Interfaces> objects;
  try {
    *reply >> objects;
  } catch (const sdbus::Error& e) {
    co_return fail(error_text(e));
  }
  for (const auto& [path, interfaces] : objects) {
    if (auto device = interfaces.find(kDevice); device != interfaces.end()) {
      devices_[path] = Device{};
      update_device(path, device->second);
    }
    if (auto c = interfaces.find(kCharacteristic); c != interfaces.end()) {
      auto uuid = c->second.find("UUID");
      if (uuid != c->second.end() && uuid->second.containsValueOfType<std::string>())
        if (auto parsed = Uuid::parse(uuid->second.get<std::string>())) characteristics_[path] = *parsed;
    }
  }
  co_return objects;
}

asio::awaitable<Result<std::vector<std::string>>> Link::adapters() {
  auto objects = co_await managed_objects();
  if (!objects) co_return std::unexpected(objects.error());
  std::vector<std::string> adapters;
  for (const auto& [path, interfaces] : *objects)
    if (interfaces.contains(kAdapter)) adapters.push_back(path);
  std::sort(adapters.begin(), adapters.end(), adapter_before);
  co_return adapters;
}

asio::awaitable<Result<void>> Link::start_scan(std::string adapter, std::vector<Uuid> services) {
  std::vector<std::string> uuids;
  for (const auto& uuid : services) uuids.push_back(uuid.to_string());
  std::map<std::string, sdbus::Variant> filter{{"UUIDs", sdbus::Variant(uuids)},
                                               {"Transport", sdbus::Variant(std::string("le"))}};
  auto set_filter = method(adapter, kAdapter, "SetDiscoveryFilter");
  set_filter << filter;
  // Devices count as seen from the moment the scan is asked for.
  scans_[adapter] = Scan{std::move(services), true, {}};
  // Both calls go out at once: BlueZ handles a connection's calls in order, so the
  // filter is in place when discovery starts. When the filter is refused the scan
  // fails, and the discovery ends with this session.
  auto filtered = bus_->send(std::move(set_filter), kCallTimeout);
  auto started = bus_->send(method(adapter, kAdapter, "StartDiscovery"), kCallTimeout);
  auto filter_reply = co_await bus_->wait(filtered);
  auto start_reply = co_await bus_->wait(started);
  if (!filter_reply || !start_reply) scans_[adapter].running = false;
  if (!filter_reply) co_return std::unexpected(filter_reply.error());
  if (!start_reply) co_return std::unexpected(start_reply.error());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Link::stop_scan(std::string adapter) {
  if (auto scan = scans_.find(adapter); scan != scans_.end()) scan->second.running = false;
  auto r = co_await simple_call(adapter, kAdapter, "StopDiscovery");
  // BlueZ may already have ended this session (for instance when the adapter was reset).
  if (!r && r.error().message == "No discovery started") co_return Result<void>{};
  co_return r;
}

asio::awaitable<Result<std::vector<std::string>>> Link::scan_results(std::string adapter) {
  std::vector<std::string> found;
  auto scan = scans_.find(adapter);
  if (scan == scans_.end()) co_return found;
  for (const auto& path : scan->second.seen) {
    auto device = devices_.find(path);
    if (device == devices_.end()) continue;
    bool matches = scan->second.services.empty();
    for (const auto& uuid : scan->second.services)
      matches = matches || std::find(device->second.uuids.begin(), device->second.uuids.end(), uuid) !=
                               device->second.uuids.end();
    if (matches) found.push_back(path);
  }
  co_return found;
}

asio::awaitable<Result<void>> Link::connect(std::string device) {
  if (lost_) co_return fail(*lost_);
  if (!connected_.contains(device)) {
    auto lease = co_await acquire_device(strand(), device);
    connected_[device] = std::move(lease);
  }
  auto r = co_await simple_call(device, kDevice, "Connect", kConnectTimeout);
  if (!r) connected_.erase(device);  // a failed Connect leaves no link behind
  co_return r;
}

// The session has followed every signal since before its first GetManagedObjects,
// and BlueZ sends a device's PropertiesChanged before the reply that follows it, so
// the tracked state is current when Connect's reply has been handled.
asio::awaitable<Result<void>> Link::discover_services(std::string device) {
  if (lost_) co_return fail(*lost_);
  auto known = devices_.find(device);
  if (known == devices_.end()) co_return fail("Device " + device + " does not exist");
  if (known->second.services_resolved) co_return Result<void>{};
  if (!known->second.connected) co_return fail("Device disconnected");
  co_return co_await suspend<Outcome>(strand(), [&](std::shared_ptr<Completion<Outcome>> c) {
    resolvers_.emplace(device, c);
    c->on_cancel([this, self = shared_from_this(), raw = c.get()] {
      std::erase_if(resolvers_, [raw](const auto& entry) { return entry.second.get() == raw; });
    });
  });
}

// GATT objects are exported before ServicesResolved turns true, so they are known by now.
asio::awaitable<Result<std::vector<Characteristic>>> Link::characteristics(std::string device) {
  if (lost_) co_return fail(*lost_);
  std::vector<Characteristic> found;
  for (auto it = characteristics_.upper_bound(device + "/"); it != characteristics_.end(); ++it) {
    if (!is_below(it->first, device)) break;
    found.push_back(Characteristic{it->second, it->first});
  }
  co_return found;
}

asio::awaitable<Result<void>> Link::start_notify(std::string characteristic) {
  co_return co_await simple_call(characteristic, kCharacteristic, "StartNotify");
}

asio::awaitable<Result<void>> Link::stop_notify(std::string characteristic) {
  co_return co_await simple_call(characteristic, kCharacteristic, "StopNotify");
}

asio::awaitable<Result<void>> Link::write_command(std::string characteristic, std::vector<uint8_t> value) {
  auto write = method(characteristic, kCharacteristic, "WriteValue");
  std::map<std::string, sdbus::Variant> options{{"type", sdbus::Variant(std::string("command"))}};
  write << value << options;
  auto reply = co_await bus_->call(std::move(write), kCallTimeout);
  if (!reply) co_return std::unexpected(reply.error());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Link::disconnect(std::string device) {
  auto r = co_await simple_call(device, kDevice, "Disconnect");
  if (r) connected_.erase(device);  // otherwise close() tries once more
  co_return r;
}

asio::awaitable<Result<uint64_t>> Link::open_stream(std::string device) {
  auto id = ++next_stream_;
  Stream stream{device, {}, std::nullopt, nullptr};
  if (lost_) stream.ended = *lost_;
  streams_.emplace(id, std::move(stream));
  co_return id;
}

asio::awaitable<Result<std::optional<Notification>>> Link::next_notification(uint64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) co_return std::optional<Notification>{};
  auto& stream = it->second;
  if (!stream.queue.empty()) {
    auto notification = std::move(stream.queue.front());
    stream.queue.pop_front();
    co_return std::optional<Notification>(std::move(notification));
  }
  if (stream.ended) co_return std::optional<Notification>{};
  co_return co_await suspend<NextResult>(strand(), [&](std::shared_ptr<Completion<NextResult>> c) {
    stream.waiter = c;
    c->on_cancel([this, self = shared_from_this(), id] {
      if (auto s = streams_.find(id); s != streams_.end()) s->second.waiter.reset();
    });
  });
}

void Link::close_stream(uint64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  auto waiter = std::exchange(it->second.waiter, nullptr);
  streams_.erase(it);
  if (waiter) waiter->cancelled();
}

void Link::close() {
  // A link this session opened must not outlive it: BlueZ keeps a link up until
  // someone disconnects it, and a connected phone stops advertising.
  for (const auto& [device, lease] : connected_) bus_->send_no_reply(method(device, kDevice, "Disconnect"));
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, stream] : streams)
    if (stream.waiter) stream.waiter->cancelled();
  auto resolvers = std::move(resolvers_);
  resolvers_.clear();
  for (auto& [device, resolver] : resolvers) resolver->cancelled();
  bus_->close();
  connected_.clear();  // the devices are free for other requests once the Disconnect is on its way
}

void Link::on_lost(const std::string& reason) {
  lost_ = reason;
  for (auto& [id, stream] : streams_) {
    stream.ended = reason;
    if (stream.waiter) std::exchange(stream.waiter, nullptr)->complete(std::optional<Notification>{});
  }
  auto resolvers = std::move(resolvers_);
  resolvers_.clear();
  for (auto& [device, resolver] : resolvers) resolver->complete(fail(reason));
}

void Link::update_device(const std::string& path, const Properties& properties) {
  auto& device = devices_[path];
  if (auto uuids = properties.find("UUIDs"); uuids != properties.end()) device.uuids = uuids_of(uuids->second);
  if (auto connected = bool_of(properties, "Connected")) {
    device.connected = *connected;
    if (!*connected) {
      for (auto& [id, stream] : streams_) {
        if (stream.device != path || stream.ended) continue;
        stream.ended = "Device disconnected";
        if (stream.waiter) std::exchange(stream.waiter, nullptr)->complete(std::optional<Notification>{});
      }
      wake_resolvers(path, fail("Device disconnected"));
    }
  }
  if (auto resolved = bool_of(properties, "ServicesResolved")) {
    device.services_resolved = *resolved;
    if (*resolved) wake_resolvers(path, Outcome{});
  }
}

void Link::wake_resolvers(const std::string& device, const Outcome& outcome) {
  auto [first, last] = resolvers_.equal_range(device);
  std::vector<std::shared_ptr<Completion<Outcome>>> waiting;
  for (auto it = first; it != last; ++it) waiting.push_back(it->second);
  resolvers_.erase(first, last);
  for (auto& c : waiting) c->complete(outcome);
}

void Link::device_gone(const std::string& path, const std::string& reason) {
  devices_.erase(path);
  for (auto& [id, stream] : streams_) {
    if (stream.device != path || stream.ended) continue;
    stream.ended = reason;
    if (stream.waiter) std::exchange(stream.waiter, nullptr)->complete(std::optional<Notification>{});
  }
  wake_resolvers(path, fail(reason));
}

void Link::mark_seen(const std::string& path) {
  auto scan = scans_.find(parent_of(path));
  if (scan == scans_.end() || !scan->second.running) return;
  auto& seen = scan->second.seen;
  if (std::find(seen.begin(), seen.end(), path) == seen.end()) seen.push_back(path);
}

void Link::notify(const std::string& characteristic, const std::vector<uint8_t>& value) {
  auto uuid = characteristics_.find(characteristic);
  if (uuid == characteristics_.end()) return;
  for (auto& [id, stream] : streams_) {
    if (stream.ended || !is_below(characteristic, stream.device)) continue;
    Notification notification{uuid->second, value};
    if (stream.waiter)
      std::exchange(stream.waiter, nullptr)->complete(std::optional<Notification>(std::move(notification)));
    else
      stream.queue.push_back(std::move(notification));
  }
}

void Link::on_signal(sdbus::Message& message) {
  try {
    auto interface = message.getInterfaceName();
    auto member = message.getMemberName();
    if (interface == kObjectManager && member == "InterfacesAdded") {
      sdbus::ObjectPath path;
      Interfaces interfaces;
      message >> path >> interfaces;
      if (auto device = interfaces.find(kDevice); device != interfaces.end()) {
        devices_[path] = Device{};
        update_device(path, device->second);
        mark_seen(path);
      }
      if (auto c = interfaces.find(kCharacteristic); c != interfaces.end()) {
        auto uuid = c->second.find("UUID");
        if (uuid != c->second.end() && uuid->second.containsValueOfType<std::string>())
          if (auto parsed = Uuid::parse(uuid->second.get<std::string>())) characteristics_[path] = *parsed;
      }
    } else if (interface == kObjectManager && member == "InterfacesRemoved") {
      sdbus::ObjectPath path;
      std::vector<std::string> interfaces;
      message >> path >> interfaces;
      for (const auto& name : interfaces) {
        if (name == kDevice) device_gone(path, "Device removed");
        if (name == kCharacteristic) characteristics_.erase(path);
      }
    } else if (interface == kProperties && member == "PropertiesChanged") {
      std::string changed_interface;
      Properties changed;
      message >> changed_interface >> changed;
      auto path = message.getPath();
      if (changed_interface == kDevice && devices_.contains(path)) {
        update_device(path, changed);
        if (changed.contains("RSSI")) mark_seen(path);
      } else if (changed_interface == kCharacteristic) {
        auto value = changed.find("Value");
        if (value != changed.end() && value->second.containsValueOfType<std::vector<uint8_t>>())
          notify(path, value->second.get<std::vector<uint8_t>>());
      }
    }
  } catch (const sdbus::Error&) {
    // A signal that does not have the shape BlueZ gives it is ignored.
  }
}

}  // namespace tavolet::ble::bluez
