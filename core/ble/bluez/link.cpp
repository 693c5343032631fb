#include "core/ble/bluez/link.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/ble/bluez/discovery_turn.hpp"
#include "core/util/log.hpp"

namespace tavolet::ble::bluez {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Step lines for SPDLOG_LEVEL=ble=debug: where a request that goes wrong stops.
std::shared_ptr<spdlog::logger> ble_log() { return log::get("ble"); }

// How long GATT discovery may take once Connect has been answered (the real stack
// needs well under a second for a known phone, a few for a new one).
constexpr std::chrono::seconds resolve_timeout{30};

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

// The outcome a waiter was sent (empty when the wait was cancelled), or monostate
// once `limit` has passed.
asio::awaitable<std::variant<std::optional<Result<void>>, std::monostate>> receive_within(
    Channel<Result<void>>& waiter, std::chrono::steady_clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  try {
    co_return co_await (receive(waiter) || timer.async_wait(asio::use_awaitable));
  } catch (const asio::multiple_exceptions& e) {
    std::rethrow_exception(e.first_exception());  // both cancelled: the request was abandoned
  }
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

// What the listing says is learnt as its reply is processed: signals that follow it
// are newer, and may be handled before this coroutine resumes.
asio::awaitable<Result<ManagedObjects>> Link::managed_objects() {
  co_return co_await ObjectManager(*bus_).get_managed_objects(learner()).reply();
}

std::function<void(const ManagedObjects&)> Link::learner(std::function<void(Link&, const ManagedObjects&)> then) {
  std::weak_ptr<Link> weak = shared_from_this();
  return [weak, then = std::move(then)](const ManagedObjects& objects) {
    auto self = weak.lock();
    if (!self) return;
    for (const auto& [path, object] : objects) self->learn(path, object, false);
    if (then) then(*self, objects);
  };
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
  end_feeds(adapter);
  auto& scan = scans_[adapter] = Scan{};
  scan.services = std::move(services);
  scan.running = true;
  // Once no other session of this process is starting a scan on the adapter, the
  // calls go out at once: BlueZ handles a connection's calls in order, so the filter
  // is in place when discovery starts. When the filter is refused the scan fails, and
  // the discovery ends with this session. The listing gives the devices BlueZ holds
  // already: a fresh scan brings no signal for what they advertise.
  auto turn = co_await take_discovery_turn(adapter);
  auto filtered = scanner.set_discovery_filter(filter);
  auto started = scanner.start_discovery();
  std::size_t held = 0;
  auto listed = ObjectManager(*bus_).get_managed_objects(learner([adapter](Link& self, const ManagedObjects& objects) {
    for (const auto& [path, object] : objects)
      if (object.device && parent_of(path) == adapter) self.heard(path);
    // Devices heard before the listing came, whose cached services it told of.
    if (auto scan = self.scans_.find(adapter); scan != self.scans_.end())
      for (const auto& path : scan->second.seen) self.consider(scan->second, path, "advertising");
  }));
  auto filter_reply = co_await filtered.reply();
  auto start_reply = co_await started.reply();
  turn.end();
  auto listing = co_await listed.reply();
  if (!filter_reply || !start_reply) {
    scans_[adapter].running = false;
    end_feeds(adapter);
  }
  if (!filter_reply) co_return filter_reply;
  if (!start_reply) co_return start_reply;
  std::string wanted;
  for (const auto& uuid : scans_[adapter].services) wanted += (wanted.empty() ? "" : ", ") + uuid.to_string();
  ble_log()->debug("Scan started on {} for {}", adapter, wanted);
  if (!listing) {
    ble_log()->debug("Devices held on {} not listed: {}", adapter, listing.error().message);
    co_return start_reply;
  }
  for (const auto& [path, object] : *listing) held += object.device && parent_of(path) == adapter;
  ble_log()->debug("Devices held on {} when the scan started: {}", adapter, held);
  co_return start_reply;
}

asio::awaitable<Result<void>> Link::stop_scan(std::string adapter) {
  if (auto scan = scans_.find(adapter); scan != scans_.end()) scan->second.running = false;
  end_feeds(adapter);
  auto r = co_await Adapter1(*bus_, adapter).stop_discovery().reply();
  // BlueZ may already have ended this session (for instance when the adapter was reset),
  // or ends it on this call even when the kernel answers that it is busy.
  if (!r && r.error().message == discovery_stop_busy) {
    co_await clear_stale_discovery(adapter);
    r = Result<void>{};
  }
  if (!r && r.error().message == no_discovery_started) r = Result<void>{};
  if (r) {
    auto scan = scans_.find(adapter);
    ble_log()->debug("Scan stopped on {}: {} device(s) heard, {} offering the service", adapter,
                     scan == scans_.end() ? 0 : scan->second.seen.size(),
                     scan == scans_.end() ? 0 : scan->second.candidates.size());
  }
  co_return r;
}

// The kernel ends an LE discovery on its own now and then (bluetoothd 5.66 starts it
// again at once). A StopDiscovery that reaches bluetoothd just before it has read that
// end is refused by the kernel, answered busy, and leaves bluetoothd taking the scan for
// running: the next StartDiscovery with the same filter, from any client, is answered
// without any scan, which then hears nothing. A start and a stop of this session's own,
// while no other session of this process starts a scan, make bluetoothd drop that
// belief (its stop of a scan it has not started only says the discovery is over).
asio::awaitable<void> Link::clear_stale_discovery(const std::string& adapter) {
  auto turn = co_await take_discovery_turn(adapter);
  Adapter1 scanner(*bus_, adapter);
  auto started = co_await scanner.start_discovery().reply();
  auto stopped = started ? co_await scanner.stop_discovery().reply() : Result<void>{};
  if (started && stopped)
    ble_log()->debug("StopDiscovery on {} was answered busy: started and stopped once more, so that the next scan runs",
                     adapter);
  else
    ble_log()->debug("StopDiscovery on {} was answered busy, and starting and stopping once more failed: {}", adapter,
                     (started ? stopped : started).error().message);
}

asio::awaitable<Result<std::vector<std::string>>> Link::scan_results(std::string adapter) {
  std::vector<std::string> found;
  auto scan = scans_.find(adapter);
  if (scan == scans_.end()) co_return found;
  for (const auto& path : scan->second.candidates)
    if (devices_.contains(path)) found.push_back(path);
  co_return found;
}

// The signal match has been in place since the session opened, so whatever BlueZ
// says of the device from the Connect call on is seen. A successful reply means
// connected, whether or not Connected=true was (or ever will be) signalled; a
// Connected=false after it ends the link.
asio::awaitable<Result<void>> Link::connect(std::string device) {
  if (lost_) co_return fail(*lost_);
  if (!connected_.contains(device)) {
    auto lease = co_await acquire_device(device);
    auto going_down = std::exchange(lease.turn().disconnect_sent, std::nullopt);
    connected_.try_emplace(device, std::move(lease));  // from here on, close() disconnects it
    if (going_down) co_await await_link_down(device, *going_down + link_down_limit);
    if (lost_) {
      connected_.find(device)->second.turn().disconnect_sent = going_down;
      connected_.erase(device);
      co_return fail(*lost_);
    }
  }
  devices_[device].connected_signalled = false;
  std::weak_ptr<Link> weak = shared_from_this();
  auto answered = [weak, device] {
    auto self = weak.lock();
    if (!self) return;
    auto& known = self->devices_[device];
    known.link_up = true;
    known.characteristics.clear();
    ble_log()->debug("Connect answered: {} is connected (Connected=true {})", device,
                     known.connected_signalled ? "signalled" : "not signalled");
  };
  auto r = co_await Device1(*bus_, device).connect(connect_timeout, answered).reply();
  // A failed Connect leaves no link behind. After a successful one, a Connected=false
  // that followed the reply has already been taken into account.
  if (!r) connected_.erase(device);
  co_return r;
}

// ServicesResolved may already be true when the reply is handled, may turn true
// later, and its signal may come before or after the InterfacesAdded of the GATT
// objects (or there are none, for a device whose objects BlueZ kept). So: ask for the
// property once, wait for the change if it is false, then ask for the objects.
asio::awaitable<Result<void>> Link::discover_services(std::string device) {
  if (lost_) co_return fail(*lost_);
  if (!devices_.contains(device)) co_return fail("Device " + device + " does not exist");
  if (!devices_[device].link_up) co_return fail("Device disconnected");
  if (auto resolved = co_await await_services_resolved(device); !resolved) co_return resolved;

  auto objects = co_await managed_objects();
  if (!objects) co_return std::unexpected(objects.error());
  auto known = devices_.find(device);
  if (known == devices_.end()) co_return fail("Device removed");
  if (!known->second.link_up) co_return fail("Device disconnected");
  auto& found = known->second.characteristics;
  found.clear();
  std::string listed;
  for (const auto& [path, object] : *objects) {
    if (!is_below(path, device) || !object.characteristic || !object.characteristic->uuid) continue;
    found.push_back(Characteristic{*object.characteristic->uuid, path});
    listed += fmt::format("{}{} {}", listed.empty() ? "" : ", ", path.substr(device.size() + 1),
                          object.characteristic->uuid->to_string());
  }
  ble_log()->debug("Characteristics found under {}: {}", device, listed.empty() ? "none" : listed);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Link::await_services_resolved(const std::string& device) {
  auto self = shared_from_this();  // outlives the waiter, whenever the wait ends
  // Registered before the Get: a change signalled after BlueZ answered it is not missed.
  Waiter resolver(resolvers_, device, strand());
  auto resolved = co_await Device1(*bus_, device).services_resolved().reply();
  if (!resolved) co_return std::unexpected(resolved.error());
  if (*resolved) {
    if (lost_) co_return fail(*lost_);
    if (!devices_.contains(device)) co_return fail("Device removed");
    if (!devices_[device].link_up) co_return fail("Device disconnected");
    ble_log()->debug("Services resolved on {} (already when asked)", device);
    co_return Result<void>{};
  }
  ble_log()->debug("Waiting for the services of {} to be resolved", device);
  auto outcome = co_await receive_within(resolver.channel(), resolve_timeout);
  if (outcome.index() == 1)
    co_return fail(fmt::format("Services of the device not resolved within {}s", resolve_timeout.count()));
  auto& result = std::get<0>(outcome);
  if (!result) co_return fail("Device disconnected");
  if (*result) ble_log()->debug("Services resolved on {}", device);
  co_return std::move(*result);
}

// Registered before the Get, like the wait for resolved services. A device that cannot
// be asked, or stays connected, is left to Connect and the steps after it.
asio::awaitable<void> Link::await_link_down(const std::string& device, TurnClock::time_point until) {
  auto self = shared_from_this();  // outlives the waiter, whenever the wait ends
  Waiter down(link_down_waiters_, device, strand());
  auto connected = co_await Device1(*bus_, device).connected().reply();
  if (!connected || !*connected) co_return;
  ble_log()->debug("Waiting for the link to {} that an earlier request disconnected to go down", device);
  auto outcome = co_await receive_within(down.channel(), until - TurnClock::now());
  if (outcome.index() == 1)
    ble_log()->debug("{} still connected {}s after its Disconnect: connecting all the same", device,
                     link_down_limit.count());
}

asio::awaitable<Result<std::vector<Characteristic>>> Link::characteristics(std::string device) {
  if (lost_) co_return fail(*lost_);
  auto known = devices_.find(device);
  if (known == devices_.end()) co_return std::vector<Characteristic>{};
  co_return known->second.characteristics;
}

// Notifications are followed from before StartNotify (the session's signal match),
// and those that come before the stream is opened wait for it: a fast phone may
// notify before the StartNotify reply is handled.
asio::awaitable<Result<void>> Link::start_notify(std::string characteristic) {
  auto device = device_of(characteristic);
  bool streaming = device && std::any_of(streams_.begin(), streams_.end(), [&](const auto& entry) {
                     return !entry.second.ended && entry.second.device == *device;
                   });
  if (device && !streaming) early_.try_emplace(*device);
  auto r = co_await GattCharacteristic1(*bus_, characteristic).start_notify().reply();
  if (r) subscribed_.insert(characteristic);
  if (r)
    ble_log()->debug("Notifications on for {}", characteristic);
  else if (device && !streaming)
    early_.erase(*device);
  co_return r;
}

asio::awaitable<Result<void>> Link::stop_notify(std::string characteristic) {
  auto r = co_await GattCharacteristic1(*bus_, characteristic).stop_notify().reply();
  if (r) subscribed_.erase(characteristic);
  if (r) ble_log()->debug("Notifications off for {}", characteristic);
  co_return r;
}

asio::awaitable<Result<void>> Link::write_command(std::string characteristic, std::vector<uint8_t> value) {
  auto size = value.size();
  auto r = co_await GattCharacteristic1(*bus_, characteristic).write_value(value, WriteType::command).reply();
  if (r) ble_log()->debug("Request written to {} ({} bytes, without response)", characteristic, size);
  co_return r;
}

asio::awaitable<Result<void>> Link::write_request(std::string characteristic, std::vector<uint8_t> value) {
  auto size = value.size();
  auto r = co_await GattCharacteristic1(*bus_, characteristic).write_value(value, WriteType::request).reply();
  if (r) ble_log()->debug("Request written to {} ({} bytes, with response)", characteristic, size);
  co_return r;
}

// BlueZ signals ServicesResolved=false, answers, then signals Connected=false: the
// reply is the end of it, and the Connected=false that follows is not a lost link.
asio::awaitable<Result<void>> Link::disconnect(std::string device) {
  std::weak_ptr<Link> weak = shared_from_this();
  auto answered = [weak, device] {
    auto self = weak.lock();
    if (!self) return;
    if (auto known = self->devices_.find(device); known != self->devices_.end()) known->second.link_up = false;
    ble_log()->debug("Disconnect answered: {} is disconnected", device);
  };
  auto r = co_await Device1(*bus_, device).disconnect(answered).reply();
  if (auto held = connected_.find(device); r && held != connected_.end()) {
    held->second.turn().disconnect_sent = TurnClock::now();
    connected_.erase(held);
  }  // otherwise close() tries once more
  co_return r;
}

asio::awaitable<Result<uint64_t>> Link::open_stream(std::string device) {
  auto id = ++next_stream_;
  auto& stream = streams_[id];
  stream.device = std::move(device);
  stream.notifications = std::make_shared<Channel<Notification>>(strand(), unbounded);
  if (auto early = early_.find(stream.device); early != early_.end()) {
    for (auto& notification : early->second) stream.notifications->try_send(boost::system::error_code{}, notification);
    early_.erase(early);
  }
  auto known = devices_.find(stream.device);
  if (lost_ || known == devices_.end() || !known->second.link_up) stream.end();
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

asio::awaitable<Result<uint64_t>> Link::open_feed(std::string adapter) {
  auto id = ++next_feed_;
  auto& feed = feeds_[id];
  feed.adapter = adapter;
  feed.devices = std::make_shared<Channel<Heard>>(strand(), unbounded);
  auto scan = scans_.find(adapter);
  if (lost_ || scan == scans_.end() || !scan->second.running) {
    feed.end();
    co_return id;
  }
  for (const auto& path : scan->second.heard)
    if (devices_.contains(path)) feed.devices->try_send(boost::system::error_code{}, heard_of(path));
  co_return id;
}

asio::awaitable<Result<std::optional<Heard>>> Link::next_heard(uint64_t id) {
  auto it = feeds_.find(id);
  if (it == feeds_.end()) co_return std::optional<Heard>{};
  // Shared: the feed may be closed while this waits.
  auto devices = it->second.devices;
  auto next = co_await receive(*devices);
  if (!next && lost_) co_return fail(*lost_);
  co_return next;
}

void Link::close_feed(uint64_t id) {
  auto it = feeds_.find(id);
  if (it == feeds_.end()) return;
  auto devices = std::move(it->second.devices);
  feeds_.erase(it);
  devices->cancel();
}

void Link::Feed::end() {
  if (ended) return;
  ended = true;
  devices->try_send(asio::error::eof, Heard{});
}

void Link::end_feeds(std::optional<std::string_view> adapter) {
  for (auto& [id, feed] : feeds_)
    if (!adapter || feed.adapter == *adapter) feed.end();
}

// Once a device's services have been resolved, bluetoothd 5.66 keeps its UUIDs from its
// GATT cache and no longer adds the UUIDs it advertises: a phone whose app went away
// while connected (its service gone, its UUIDs without it) and came back is heard
// advertising the service again, but never listed as offering it. Its advertisement
// heard during the scan is then the sign: with a service filter, the kernel and
// bluetoothd let through only advertisements that list a filtered service. A device
// without cached services has the UUIDs it advertised, which decide alone: so another
// program's wider scan, which lets every advertisement through to every client, cannot
// make a device that never advertised the service count.
bool Link::offers_wanted_service(const Scan& scan, const std::string& path) {
  const auto& uuids = devices_[path].uuids;
  bool matches = scan.services.empty();
  for (const auto& uuid : scan.services)
    matches = matches || std::find(uuids.begin(), uuids.end(), uuid) != uuids.end();
  return matches || (scan.advertising.contains(path) && has_cached_services(path));
}

bool Link::has_cached_services(const std::string& path) const {
  auto below = characteristics_.upper_bound(path + "/");
  return below != characteristics_.end() && is_below(below->first, path);
}

void Link::heard(const std::string& path) {
  auto scan = scans_.find(parent_of(path));
  if (scan == scans_.end() || !scan->second.running || !offers_wanted_service(scan->second, path)) return;
  auto& heard = scan->second.heard;
  if (std::find(heard.begin(), heard.end(), path) == heard.end()) heard.push_back(path);
  for (auto& [id, feed] : feeds_)
    if (!feed.ended && feed.adapter == scan->first) feed.devices->try_send(boost::system::error_code{}, heard_of(path));
}

Heard Link::heard_of(const std::string& path) {
  const auto& device = devices_[path];
  return Heard{path, device.uuids, device.service_data};
}

void Link::close() {
  // A scan this session started must not outlive it either: bluetoothd would end it
  // when the connection goes, but only once it has noticed.
  for (const auto& [adapter, scan] : scans_) {
    if (!scan.running) continue;
    Adapter1(*bus_, adapter).stop_discovery_no_reply();
    ble_log()->debug("Scan stopped on {} as the session ended", adapter);
  }
  scans_.clear();
  auto feeds = std::move(feeds_);
  feeds_.clear();
  for (auto& [id, feed] : feeds) feed.devices->cancel();
  // A link this session opened must not outlive it: BlueZ keeps a link up until
  // someone disconnects it, and a connected phone stops advertising.
  for (const auto& [device, lease] : connected_) {
    Device1(*bus_, device).disconnect_no_reply();
    lease.turn().disconnect_sent = TurnClock::now();
  }
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, stream] : streams) stream.notifications->cancel();
  release_all(resolvers_, std::nullopt);
  release_all(link_down_waiters_, std::nullopt);
  early_.clear();
  bus_->close();
  connected_.clear();  // the next request for a device waits for the Disconnect to take its link down
}

void Link::on_lost(const std::string& reason) {
  lost_ = reason;
  end_streams(std::nullopt);
  end_feeds(std::nullopt);
  release_all(resolvers_, fail(reason));
  release_all(link_down_waiters_, fail(reason));
}

void Link::learn(const std::string& path, const BluezObject& object, bool signalled) {
  if (object.device) update_device(path, *object.device, signalled);
  if (object.characteristic && object.characteristic->uuid) characteristics_[path] = *object.characteristic->uuid;
}

void Link::update_device(const std::string& path, const DeviceProperties& properties, bool signalled) {
  auto& device = devices_[path];
  if (properties.uuids) device.uuids = *properties.uuids;
  if (properties.service_data) device.service_data = *properties.service_data;
  if (properties.services_resolved) {
    device.services_resolved = *properties.services_resolved;
    if (signalled && *properties.services_resolved) wake(resolvers_, path, Outcome{});
  }
  // Only a signal tells of a change; a listing may be older than this session's Connect reply.
  if (signalled && properties.connected) {
    if (*properties.connected) {
      device.connected_signalled = true;
    } else {
      wake(link_down_waiters_, path, Outcome{});
      if (device.link_up) {
        device.link_up = false;
        ble_log()->debug("Link to {} lost (Connected=false)", path);
        end_streams(path);
        wake(resolvers_, path, fail("Device disconnected"));
      }
    }
  }
}

Link::Waiter::Waiter(Waiters& waiters, std::string device, const Strand& strand)
    : waiters_(waiters), channel_(std::make_shared<Channel<Outcome>>(strand, 1)) {
  waiters_.emplace(std::move(device), channel_);
}

Link::Waiter::~Waiter() {
  std::erase_if(waiters_, [&](const auto& entry) { return entry.second == channel_; });
}

void Link::release_all(Waiters& waiters, const std::optional<Outcome>& outcome) {
  auto released = std::move(waiters);
  waiters.clear();
  for (auto& [device, waiter] : released) {
    if (outcome)
      waiter->try_send(boost::system::error_code{}, *outcome);
    else
      waiter->cancel();
  }
}

void Link::wake(Waiters& waiters, const std::string& device, const Outcome& outcome) {
  auto [first, last] = waiters.equal_range(device);
  std::vector<std::shared_ptr<Channel<Outcome>>> waiting;
  for (auto it = first; it != last; ++it) waiting.push_back(it->second);
  waiters.erase(first, last);
  for (auto& waiter : waiting) waiter->try_send(boost::system::error_code{}, outcome);
}

void Link::device_gone(const std::string& path, const std::string& reason) {
  devices_.erase(path);
  end_streams(path);
  wake(resolvers_, path, fail(reason));
  wake(link_down_waiters_, path, Outcome{});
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

// A device is heard when it is added, or when an advertisement refreshes its RSSI,
// Service Data, Manufacturer Data or UUIDs (a device BlueZ already knew gets no
// InterfacesAdded; with a discovery filter bluetoothd signals the RSSI of every
// advertising report, changed or not). It is a candidate from the moment it has been
// heard and offers a wanted service, in that order.
void Link::mark_seen(const std::string& path, std::string_view how, bool advertised) {
  auto scan = scans_.find(parent_of(path));
  if (scan == scans_.end() || !scan->second.running) return;
  auto& seen = scan->second.seen;
  if (std::find(seen.begin(), seen.end(), path) == seen.end()) seen.push_back(path);
  if (advertised) scan->second.advertising.insert(path);
  consider(scan->second, path, how);
}

void Link::consider(Scan& scan, const std::string& path, std::string_view how) {
  if (!scan.running || std::find(scan.seen.begin(), scan.seen.end(), path) == scan.seen.end() ||
      std::find(scan.candidates.begin(), scan.candidates.end(), path) != scan.candidates.end())
    return;
  if (!offers_wanted_service(scan, path)) return;
  scan.candidates.push_back(path);
  const auto& uuids = devices_[path].uuids;
  bool listed = scan.services.empty() || std::any_of(scan.services.begin(), scan.services.end(), [&](const Uuid& u) {
                  return std::find(uuids.begin(), uuids.end(), u) != uuids.end();
                });
  ble_log()->debug("Candidate seen: {} ({}{})", path, how,
                   listed ? "" : "; its cached services lack the service, its advertisement offers it");
}

std::optional<std::string> Link::device_of(const std::string& path) const {
  for (auto parent = parent_of(path); parent != "/"; parent = parent_of(parent))
    if (devices_.contains(parent)) return parent;
  return std::nullopt;
}

void Link::notify(const std::string& characteristic, const std::vector<uint8_t>& value) {
  auto uuid = characteristics_.find(characteristic);
  if (uuid == characteristics_.end()) return;
  bool delivered = false;
  for (auto& [id, stream] : streams_) {
    if (stream.ended || !is_below(characteristic, stream.device)) continue;
    stream.notifications->try_send(boost::system::error_code{}, Notification{uuid->second, value});
    delivered = true;
  }
  if (delivered) return;
  if (auto device = device_of(characteristic))
    if (auto early = early_.find(*device); early != early_.end())
      early->second.push_back(Notification{uuid->second, value});
}

void Link::on_signal(sdbus::Message& message) {
  if (auto signal = decode_signal(message)) std::visit([this](const auto& s) { on(s); }, *signal);
}

void Link::on(const InterfacesAdded& signal) {
  learn(signal.path, signal.object, true);
  if (!signal.object.device) return;
  mark_seen(signal.path, "new device", true);
  heard(signal.path);
}

// A characteristic this session subscribed to that goes away takes the phone's service
// with it (its app ended, and bluetoothd learnt so from Service Changed): nothing more
// can be notified, so the device's streams end instead of waiting out their limit.
void Link::on(const InterfacesRemoved& signal) {
  if (signal.device) device_gone(signal.path, "Device removed");
  if (!signal.characteristic) return;
  characteristics_.erase(signal.path);
  if (!subscribed_.erase(signal.path)) return;
  if (auto device = device_of(signal.path)) {
    ble_log()->debug("{} went away: the streams of {} end", signal.path, *device);
    end_streams(*device);
  }
}

// An RSSI invalidated when the scan stops comes with no value at all, and changes nothing.
void Link::on(const DevicePropertiesChanged& signal) {
  update_device(signal.path, signal.changed, true);
  if (signal.changed.advertising)
    mark_seen(signal.path, "advertising", true);
  else if (signal.changed.uuids)
    mark_seen(signal.path, "services advertised", false);
  if (signal.changed.advertising || signal.changed.uuids || signal.changed.service_data) heard(signal.path);
}

void Link::on(const CharacteristicPropertiesChanged& signal) {
  if (signal.changed.value) notify(signal.path, *signal.changed.value);
}

}  // namespace tavolet::ble::bluez
