#include "core/ble/bluez/link.hpp"

#include <algorithm>
#include <limits>

namespace tavolet::ble::bluez {
namespace {

// BlueZ replies to Connect once the link is up; the kernel gives up on an LE
// connection attempt well before this.
constexpr std::chrono::seconds connect_timeout{60};

// A stream keeps every notification its reader has not taken yet.
constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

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
  auto ia = adapter_index(a), ib = adapter_index(b);
  if (ia && ib) return *ia < *ib;
  if (ia || ib) return ia.has_value();
  return a < b;
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<Link>>> Link::open(Strand strand) {
  std::shared_ptr<Link> link(new Link());
  std::weak_ptr<Link> weak = link;
  auto bus = Bus::open(
      Bus::Kind::system, strand, bluez_signals_match(),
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

asio::awaitable<Result<ManagedObjects>> Link::managed_objects() {
  auto objects = co_await ObjectManager(*bus_).get_managed_objects().reply();
  if (!objects) co_return objects;
  for (const auto& [path, object] : *objects) learn(path, object);
  co_return objects;
}

asio::awaitable<Result<std::vector<std::string>>> Link::adapters() {
  auto objects = co_await managed_objects();
  if (!objects) co_return std::unexpected(objects.error());
  std::vector<std::string> adapters;
  for (const auto& [path, object] : *objects)
    if (object.adapter) adapters.push_back(path);
  std::sort(adapters.begin(), adapters.end(), adapter_before);
  co_return adapters;
}

asio::awaitable<Result<void>> Link::start_scan(std::string adapter, std::vector<Uuid> services) {
  Adapter1 scanner(*bus_, adapter);
  DiscoveryFilter filter{services, Transport::le};
  // Devices count as seen from the moment the scan is asked for.
  scans_[adapter] = Scan{std::move(services), true, {}};
  // Both calls go out at once: BlueZ handles a connection's calls in order, so the
  // filter is in place when discovery starts. When the filter is refused the scan
  // fails, and the discovery ends with this session.
  auto filtered = scanner.set_discovery_filter(filter);
  auto started = scanner.start_discovery();
  auto filter_reply = co_await filtered.reply();
  auto start_reply = co_await started.reply();
  if (!filter_reply || !start_reply) scans_[adapter].running = false;
  if (!filter_reply) co_return filter_reply;
  co_return start_reply;
}

asio::awaitable<Result<void>> Link::stop_scan(std::string adapter) {
  if (auto scan = scans_.find(adapter); scan != scans_.end()) scan->second.running = false;
  auto r = co_await Adapter1(*bus_, adapter).stop_discovery().reply();
  // BlueZ may already have ended this session (for instance when the adapter was reset).
  if (!r && r.error().message == no_discovery_started) co_return Result<void>{};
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
    auto lease = co_await acquire_device(device);
    connected_.try_emplace(device, std::move(lease));
  }
  auto r = co_await Device1(*bus_, device).connect(connect_timeout).reply();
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
  auto self = shared_from_this();  // for the clean-up below, whenever the wait ends
  auto resolver = std::make_shared<Channel<Outcome>>(strand(), 1);
  resolvers_.emplace(device, resolver);
  try {
    co_return *co_await receive(*resolver);
  } catch (...) {
    std::erase_if(resolvers_, [&](const auto& entry) { return entry.second == resolver; });
    throw;
  }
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
  co_return co_await GattCharacteristic1(*bus_, characteristic).start_notify().reply();
}

asio::awaitable<Result<void>> Link::stop_notify(std::string characteristic) {
  co_return co_await GattCharacteristic1(*bus_, characteristic).stop_notify().reply();
}

asio::awaitable<Result<void>> Link::write_command(std::string characteristic, std::vector<uint8_t> value) {
  co_return co_await GattCharacteristic1(*bus_, characteristic).write_value(value, WriteType::command).reply();
}

asio::awaitable<Result<void>> Link::disconnect(std::string device) {
  auto r = co_await Device1(*bus_, device).disconnect().reply();
  if (r) connected_.erase(device);  // otherwise close() tries once more
  co_return r;
}

asio::awaitable<Result<uint64_t>> Link::open_stream(std::string device) {
  auto id = ++next_stream_;
  auto& stream = streams_[id];
  stream.device = std::move(device);
  stream.notifications = std::make_shared<Channel<Notification>>(strand(), unbounded);
  if (lost_) stream.end();
  co_return id;
}

asio::awaitable<Result<std::optional<Notification>>> Link::next_notification(uint64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) co_return std::optional<Notification>{};
  // Shared: the stream may be closed while this waits.
  auto notifications = it->second.notifications;
  co_return co_await receive(*notifications);
}

void Link::close_stream(uint64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  auto notifications = std::move(it->second.notifications);
  streams_.erase(it);
  notifications->cancel();
}

void Link::close() {
  // A link this session opened must not outlive it: BlueZ keeps a link up until
  // someone disconnects it, and a connected phone stops advertising.
  for (const auto& [device, lease] : connected_) Device1(*bus_, device).disconnect_no_reply();
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, stream] : streams) stream.notifications->cancel();
  auto resolvers = std::move(resolvers_);
  resolvers_.clear();
  for (auto& [device, resolver] : resolvers) resolver->cancel();
  bus_->close();
  connected_.clear();  // the devices are free for other requests once the Disconnect is on its way
}

void Link::on_lost(const std::string& reason) {
  lost_ = reason;
  end_streams(std::nullopt);
  auto resolvers = std::move(resolvers_);
  resolvers_.clear();
  for (auto& [device, resolver] : resolvers) resolver->try_send(boost::system::error_code{}, fail(reason));
}

void Link::learn(const std::string& path, const BluezObject& object) {
  if (object.device) {
    devices_[path] = Device{};
    update_device(path, *object.device);
  }
  if (object.characteristic && object.characteristic->uuid) characteristics_[path] = *object.characteristic->uuid;
}

void Link::update_device(const std::string& path, const DeviceProperties& properties) {
  auto& device = devices_[path];
  if (properties.uuids) device.uuids = *properties.uuids;
  if (properties.connected) {
    device.connected = *properties.connected;
    if (!*properties.connected) {
      end_streams(path);
      wake_resolvers(path, fail("Device disconnected"));
    }
  }
  if (properties.services_resolved) {
    device.services_resolved = *properties.services_resolved;
    if (*properties.services_resolved) wake_resolvers(path, Outcome{});
  }
}

void Link::wake_resolvers(const std::string& device, const Outcome& outcome) {
  auto [first, last] = resolvers_.equal_range(device);
  std::vector<std::shared_ptr<Channel<Outcome>>> waiting;
  for (auto it = first; it != last; ++it) waiting.push_back(it->second);
  resolvers_.erase(first, last);
  for (auto& resolver : waiting) resolver->try_send(boost::system::error_code{}, outcome);
}

void Link::device_gone(const std::string& path, const std::string& reason) {
  devices_.erase(path);
  end_streams(path);
  wake_resolvers(path, fail(reason));
}

void Link::Stream::end() {
  if (ended) return;
  ended = true;
  notifications->try_send(asio::error::eof, Notification{});
}

void Link::end_streams(std::optional<std::string_view> device) {
  for (auto& [id, stream] : streams_)
    if (!device || stream.device == *device) stream.end();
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
    stream.notifications->try_send(boost::system::error_code{}, Notification{uuid->second, value});
  }
}

void Link::on_signal(sdbus::Message& message) {
  if (auto signal = decode_signal(message)) std::visit([this](const auto& s) { on(s); }, *signal);
}

void Link::on(const InterfacesAdded& signal) {
  learn(signal.path, signal.object);
  if (signal.object.device) mark_seen(signal.path);
}

void Link::on(const InterfacesRemoved& signal) {
  if (signal.device) device_gone(signal.path, "Device removed");
  if (signal.characteristic) characteristics_.erase(signal.path);
}

void Link::on(const DevicePropertiesChanged& signal) {
  if (!devices_.contains(signal.path)) return;
  update_device(signal.path, signal.changed);
  if (signal.changed.rssi) mark_seen(signal.path);
}

void Link::on(const CharacteristicPropertiesChanged& signal) {
  if (signal.changed.value) notify(signal.path, *signal.changed.value);
}

}  // namespace tavolet::ble::bluez
