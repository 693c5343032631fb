#pragma once
// One request's session with BlueZ over its own bus connection: what the request
// knows of the object tree (adapters, devices, characteristics), its scan, its
// notification streams and the devices it connected. Every member runs on the
// strand. close() ends the session: a scan of its own still running gets a
// StopDiscovery and devices this session connected and did not disconnect get a
// Disconnect (neither waits for its reply), then the connection is flushed and
// closed, which makes BlueZ end the session's discovery and notify sessions.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/ble/bluez/bluez_interfaces.hpp"
#include "core/dbus/bus.hpp"
#include "core/dbus/channel.hpp"
#include "core/ble/bluez/device_lease.hpp"
#include "core/ble/central.hpp"

namespace tavolet::ble::bluez {

// A device heard by a scan, with all the session knows of it by then.
struct Heard {
  std::string device;
  std::vector<Uuid> services;
  std::map<Uuid, std::vector<uint8_t>> service_data;
};

class Link : public std::enable_shared_from_this<Link> {
 public:
  // Opens the session's bus connection; runs on `strand`, which the link then uses.
  static asio::awaitable<Result<std::shared_ptr<Link>>> open(Strand strand);

  const Strand& strand() const { return bus_->strand(); }

  asio::awaitable<Result<std::vector<std::string>>> adapters();
  asio::awaitable<Result<void>> start_scan(std::string adapter, std::vector<Uuid> services);
  asio::awaitable<Result<void>> stop_scan(std::string adapter);
  asio::awaitable<Result<std::vector<std::string>>> scan_results(std::string adapter);
  asio::awaitable<Result<void>> connect(std::string device);
  asio::awaitable<Result<void>> discover_services(std::string device);
  asio::awaitable<Result<std::vector<Characteristic>>> characteristics(std::string device);
  asio::awaitable<Result<void>> start_notify(std::string characteristic);
  asio::awaitable<Result<void>> stop_notify(std::string characteristic);
  asio::awaitable<Result<void>> write_command(std::string characteristic, std::vector<uint8_t> value);
  asio::awaitable<Result<void>> write_request(std::string characteristic, std::vector<uint8_t> value);
  asio::awaitable<Result<void>> disconnect(std::string device);

  asio::awaitable<Result<uint64_t>> open_stream(std::string device);
  asio::awaitable<Result<std::optional<Notification>>> next_notification(uint64_t stream);
  void close_stream(uint64_t stream);

  // The devices the adapter's running scan has heard so far that offer a wanted
  // service (each once, as known now), then each one heard later; the feed ends when
  // the scan stops, or at once when none runs.
  asio::awaitable<Result<uint64_t>> open_feed(std::string adapter);
  // The next device heard; nullopt once the scan stopped, the bus's error once it was lost.
  asio::awaitable<Result<std::optional<Heard>>> next_heard(uint64_t feed);
  void close_feed(uint64_t feed);

  void close();

 private:
  struct Device {
    std::vector<Uuid> uuids;
    bool services_resolved = false;  // as last listed or signalled; informative only
    // This session's Connect was answered with success and no Connected=false came
    // since. BlueZ often never signals Connected=true for an LE Connect: the reply
    // alone says that the link is up.
    bool link_up = false;
    bool connected_signalled = false;  // Connected=true seen since the Connect call
    std::vector<Characteristic> characteristics;  // listed once its services were resolved
    std::map<Uuid, std::vector<uint8_t>> service_data;
  };
  struct Scan {
    std::vector<Uuid> services;
    bool running = false;
    std::vector<std::string> seen;        // devices heard while running (added, advertising, or fresh UUIDs)
    std::set<std::string> advertising;    // of those, the ones an advertisement was heard from
    std::vector<std::string> candidates;  // of those seen, the ones offering a service, in the order they qualified
    // Devices for the feeds: held when the scan started or heard advertising since, offering a service.
    std::vector<std::string> heard;
  };
  struct Feed {
    std::string adapter;
    std::shared_ptr<Channel<Heard>> devices;
    bool ended = false;
    void end();
  };
  using Outcome = Result<void>;
  struct Stream {
    std::string device;
    std::shared_ptr<Channel<Notification>> notifications;
    bool ended = false;
    // No more notifications can come: the reader gets the end after those queued.
    void end();
  };

  Link() = default;
  void on_signal(sdbus::Message& message);
  void on(const InterfacesAdded& signal);
  void on(const InterfacesRemoved& signal);
  void on(const DevicePropertiesChanged& signal);
  void on(const CharacteristicPropertiesChanged& signal);
  void on_lost(const std::string& reason);
  // What a listing or a signal says of an object; `signalled`: it came as a signal.
  void learn(const std::string& path, const BluezObject& object, bool signalled);
  void update_device(const std::string& path, const DeviceProperties& properties, bool signalled);
  void device_gone(const std::string& path, const std::string& reason);
  // Ends the streams of `device`, or every stream.
  void end_streams(std::optional<std::string_view> device);
  // `advertised`: an advertisement of the device was heard.
  void mark_seen(const std::string& path, std::string_view how, bool advertised);
  void consider(Scan& scan, const std::string& path, std::string_view how);
  // The device's UUIDs list a wanted service, or it was heard advertising during the
  // scan while its UUIDs come from its cached GATT services (see the definition).
  bool offers_wanted_service(const Scan& scan, const std::string& path);
  // BlueZ holds GATT objects of the device (its cache of an earlier connection).
  bool has_cached_services(const std::string& path) const;
  // For the feeds: the device was held when the scan started, or advertised since.
  void heard(const std::string& path);
  Heard heard_of(const std::string& path);
  // Ends the feeds of `adapter`, or every feed.
  void end_feeds(std::optional<std::string_view> adapter);
  // The device a characteristic (or any object below a device) belongs to, if known.
  std::optional<std::string> device_of(const std::string& path) const;
  asio::awaitable<Result<void>> await_services_resolved(const std::string& device);
  // After a StopDiscovery answered busy (see the definition).
  asio::awaitable<void> clear_stale_discovery(const std::string& adapter);
  // Until the device reads or is signalled disconnected, or `until` has passed.
  asio::awaitable<void> await_link_down(const std::string& device, TurnClock::time_point until);
  void notify(const std::string& characteristic, const std::vector<uint8_t>& value);
  using Waiters = std::multimap<std::string, std::shared_ptr<Channel<Outcome>>>;  // by device path
  // One waiter for a device, listed in `waiters` from construction until destroyed,
  // however its wait ends. The link must outlive it.
  class Waiter {
   public:
    Waiter(Waiters& waiters, std::string device, const Strand& strand);
    ~Waiter();
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    Channel<Outcome>& channel() const { return *channel_; }

   private:
    Waiters& waiters_;
    std::shared_ptr<Channel<Outcome>> channel_;
  };
  // Sends `outcome` to the waiters for `device`, which are then no longer waiting.
  static void wake(Waiters& waiters, const std::string& device, const Outcome& outcome);
  // Every waiter gets `outcome`, or is cancelled when there is none; none waits any more.
  static void release_all(Waiters& waiters, const std::optional<Outcome>& outcome);
  asio::awaitable<Result<ManagedObjects>> managed_objects();
  // Learns a listing when its reply is processed, then runs `then`.
  std::function<void(const ManagedObjects&)> learner(std::function<void(Link&, const ManagedObjects&)> then = {});

  std::shared_ptr<Bus> bus_;
  std::optional<std::string> lost_;
  std::map<std::string, Device> devices_;
  std::map<std::string, Uuid> characteristics_;  // characteristic path -> UUID
  std::set<std::string> subscribed_;             // characteristics this session has notifications on for
  std::map<std::string, Scan> scans_;            // by adapter path
  std::map<uint64_t, Stream> streams_;
  std::map<uint64_t, Feed> feeds_;
  // Notifications of a device that came after a StartNotify but before its stream was
  // opened; the stream starts with them.
  std::map<std::string, std::vector<Notification>> early_;  // by device path
  uint64_t next_stream_ = 0;
  uint64_t next_feed_ = 0;
  Waiters resolvers_;          // for ServicesResolved=true
  Waiters link_down_waiters_;  // for Connected=false
  std::map<std::string, DeviceLease> connected_;  // devices this session connected
};

}  // namespace tavolet::ble::bluez
