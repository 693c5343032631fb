// A stand-in for bluetoothd on a private bus: the BlueZ 5.66 objects, methods,
// properties and signals the phone link uses (ObjectManager at /, Adapter1,
// Device1, GattService1, GattCharacteristic1), per-sender discovery and notify
// sessions cleaned up when their owner leaves the bus, and a scriptable Tavolet
// phone that signs and pairs. Every call and event is appended to the call log (see
// call_log.hpp).
//
//   fake_bluez --scenario NAME [--log FILE] [--key EC_PRIVATE_KEY.pem]
//              [--adapters 0[,N...]] [--advertise-delay-ms N] [--advertise-interval-ms N]
//              [--reply-delay-ms N] [--connect-delay-ms N] [--gatt-delay-ms N]
//              [--resolve-delay-ms N] [--link-down-delay-ms N] [--disconnect-reply-delay-ms N]
//              [--start-reply-delay-ms N]
//              [--pair-code-file FILE] [--cn NAME] [--device-id ID] [--piece-size N]
//              [--wait-delay-ms N] [--declined-text TEXT]
//
// Scenarios: sign (default), sign-full-length (every signature a 72-byte DER), reject, reject-with-signature, capital-rejected,
// non-json, number-signature, null-signature, array, empty-reply, silent,
// raw-signature, non-base64-signature, non-ecdsa-signature,
// other-char-first, two-notifications, no-request-char, no-response-char,
// connect-fails, disconnect-fails, no-adapter, powered-off (the adapter starts switched
// off), two-phones, not-in-range, known-in-range, stop-busy (the last session's
// StopDiscovery ends it but answers InProgress, as when the kernel ended its LE
// discovery on its own just before, and leaves bluetoothd taking the scan for running:
// Discovering stays true, the next StartDiscovery is answered without scanning, and
// the stop after it clears that), start-clash (a StartDiscovery that comes while
// another client's is unanswered is answered at once, and the earlier one only 30 s later,
// past the caller's time limit, as bluetoothd 5.66 does: event start-answer-held; give the
// kernel time to confirm with --start-reply-delay-ms, the delay of every StartDiscovery
// reply, default 0); and the signal orders of a connection (the phone signs):
// connected-before-reply, connected-after-reply, gatt-before-resolved,
// gatt-after-resolved, drops-after-connect.
//
// Pairing (--pair-code-file FILE), version 2 of docs/pairing.md: the phone is out of
// range until the file's first line (taken exactly, once written with its line break)
// is a valid code; it has then "scanned" it: event code-scanned with the tag, or
// code-invalid with why (v=1, a name twice, s not canonical, ...). From the next
// advertising round on it advertises the service with the tag as Service Data (in its
// InterfacesAdded, with its UUIDs, as the kernel merges advertisement and scan
// response; a phone the daemon holds already gets a PropertiesChanged of ServiceData).
// A later code in the file replaces the first and ends the pairing of the last.
// Every WriteValue of type "request" to the request characteristic is answered with
// success at once; then the phone checks a pair request as the app must (event
// pair-request: ok, or what is wrong with it, after which the phone drops that link
// and goes on advertising), notifies the wait signal --wait-delay-ms later (event
// wait-signal-sent), and --reply-delay-ms after that the user's answer: the reply
// (event pair-reply with its text) as notifications of --piece-size bytes (default
// 200) after a 4-byte header (index, count; 16-bit big-endian), with a self-signed
// certificate for --key (the key that signs, a throw-away one by default; pass the same
// file again for a phone re-paired with the same key) with common name --cn (default
// "Fake Phone"), deviceId --device-id (default "fake-phone-1"), mac and proof over T of
// the request's values (event pieces-sent: the indexes in the order sent). Pieces go out
// only on a link whose response characteristic is subscribed: after a drop, once the
// desktop has connected and subscribed again, the phone sends all its pieces again
// (event pieces-held while it waits). The desktop's outcome, written to the request
// characteristic after the reply, is checked against what the phone sent (event
// pair-outcome: "paired ok" when its mac and the desktop key's proof verify, "refused
// ok: <error>" when its mac does, else "bad: <why>").
// Scenarios: pair (pieces in order; any non-pair scenario pairs this way too),
// pair-out-of-order (the first six as the real stack delivered them, 1,0,4,3,2,5, fewer
// reversed), pair-declined ({"error":"Declined on the phone","mac":...}, or --declined-text),
// pair-declined-bad-mac (the same, its mac keyed with another secret, after a valid wait
// signal), pair-wait-bad-mac (a wait signal keyed with another secret, then the reply),
// pair-missing-piece (piece 1 never sent), pair-second-count (the second piece sent
// claims one piece more), pair-clashing-repeat (piece 0 sent again with other bytes
// right after it), pair-bad-mac (the reply's mac keyed with another secret),
// pair-bad-proof (signs another digest: the desktop refuses), pair-other-curve (the
// certificate's key, which signs, is on secp256k1: the desktop refuses), pair-silent
// (the wait signal, then never a reply), pair-other-tag (before this phone, a second one
// advertises another code's tag, and a third the service with a Service Data value of
// the wrong type, a string: no tag), pair-known (the phone is held by the daemon with
// the tag as soon as it scanned the code, and sends no signal while scans run),
// pair-drops (the link is lost after half of the pieces, once), pair-drops-after-reply
// (the link is lost right after the last piece: the desktop's outcome finds no link),
// pair-drops-after-wait (the link is lost right after the wait signal), pair-decoy-garbage and
// pair-decoy-silent (a decoy, "Decoy" 3C:4D:5E:6F:70:81, copies the tag once the phone
// scanned the code and is heard before it in every round; to a request (event
// decoy-request) it answers the 3 bytes "bad", or nothing).
//
// While it runs (a test calls these on /org/tavolet/fake, interface org.tavolet.FakeBluez):
// StopApp and StartApp end and start the phone's app, SetScenario(s) changes the phone's
// behaviour for what follows, HoldDisconnectReplies(b) keeps the replies to Disconnect
// (and the link's end) back until called again with false. The adapters' Powered property can be set: switched off,
// discovery sessions end, links drop and discovery calls answer NotReady.
//
// What a scan reports, as bluetoothd 5.66 and the kernel do (docs/bluez-notes.md):
// - With a service filter only advertisements listing a filtered service get through;
//   a client scanning without one lets every advertisement through, to every client.
// - A device's UUIDs are what it advertised until its services are resolved, then those
//   of its GATT services; adverts no longer add to them. The phone's app serves and
//   advertises the service: when the app ends while the phone is connected, the service's
//   objects are removed and the UUIDs follow (Service Changed); otherwise the cache is
//   brought up to date at the next connection.
// - During a filtered discovery every advertisement signals the RSSI, changed or not.
//
// Signal orders, as bluetoothd 5.66 gives them (docs/bluez-central.md, section 3):
// - Connect: the reply, and no Connected=true at all (most real runs). Scenarios
//   connected-before-reply and connected-after-reply signal it before or after the reply;
//   drops-after-connect answers and then signals Connected=false, never resolving.
// - GATT: discovery ends --resolve-delay-ms after the Connect reply (a third of that
//   for a phone whose objects exist already). The objects are exported before
//   ServicesResolved turns true, but their
//   InterfacesAdded goes out after it (--gatt-delay-ms later) on the 1st, 3rd, ...
//   connection that exports them and before it on the 2nd, 4th, ... (fixed by
//   gatt-after-resolved and gatt-before-resolved). They stay after a disconnect (BlueZ's
//   GATT cache), so a later connection to the same phone sees no InterfacesAdded, only
//   ServicesResolved; known-in-range's remembered phone has them from the start.
// - A characteristic's InterfacesAdded carries Value ([]), MTU and the Acquired flags.
// - When the scan stops, every device it heard gets RSSI invalidated.
// - Disconnect: ServicesResolved=false, the reply (--disconnect-reply-delay-ms later:
//   the real one takes about 2 s), then Connected=false (--link-down-delay-ms after
//   the reply; until then the device is still connected, and a Connect is answered at
//   once).
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "call_log.hpp"
#include "pairing_phone.hpp"
#include "signer.hpp"

namespace fake_bluez {
namespace {

using Clock = std::chrono::steady_clock;
using Properties = std::map<std::string, sdbus::Variant>;

const std::string adapter_interface = "org.bluez.Adapter1";
const std::string device_interface = "org.bluez.Device1";
const std::string gatt_service_interface = "org.bluez.GattService1";
const std::string characteristic_interface = "org.bluez.GattCharacteristic1";
const std::string properties_interface = "org.freedesktop.DBus.Properties";
const std::string control_path = "/org/tavolet/fake";
const std::string control_interface = "org.tavolet.FakeBluez";

const std::string tavolet_service_uuid = "3f8c2d50-0001-4b6e-a000-7d04c5e8b913";
const std::string request_char_uuid = "3f8c2d50-0050-4b6e-a000-7d04c5e8b913";
const std::string response_char_uuid = "3f8c2d50-0060-4b6e-a000-7d04c5e8b913";
const std::string other_char_uuid = "3f8c2d50-0070-4b6e-a000-7d04c5e8b913";
const std::string generic_access_uuid = "00001800-0000-1000-8000-00805f9b34fb";
const std::string device_name_uuid = "00002a00-0000-1000-8000-00805f9b34fb";
const std::string audio_sink_uuid = "0000110b-0000-1000-8000-00805f9b34fb";

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

struct Options {
  std::string scenario = "sign";
  std::string log;
  std::string key;
  std::vector<int> adapters{0};
  int advertise_delay_ms = 20;
  int advertise_interval_ms = 100;
  int reply_delay_ms = 5;
  int wait_delay_ms = 5;
  int connect_delay_ms = 0;
  int gatt_delay_ms = 20;
  int resolve_delay_ms = 30;
  int link_down_delay_ms = 0;
  int disconnect_reply_delay_ms = 0;
  int start_reply_delay_ms = 0;
  std::string pair_code_file;
  std::string cn = "Fake Phone";
  std::string device_id = "fake-phone-1";
  std::string declined_text = "Declined on the phone";
  int piece_size = 200;
};

constexpr int code_poll_ms = 20;

// start-clash: how late a held StartDiscovery reply comes (the callers give up after 25 s).
constexpr int start_answer_held_ms = 30000;

std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

struct Characteristic {
  std::string path;
  std::string uuid;
  std::vector<std::string> flags;
  std::vector<uint8_t> value;  // the last one read or notified; empty at first, as in BlueZ 5.66
  std::set<std::string> notify_sessions;
  std::unique_ptr<sdbus::IObject> object;
  bool can_notify() const {
    return std::find(flags.begin(), flags.end(), "notify") != flags.end() ||
           std::find(flags.begin(), flags.end(), "indicate") != flags.end();
  }
};

struct GattService {
  std::string path;
  std::string uuid;
  std::unique_ptr<sdbus::IObject> object;
  std::vector<std::unique_ptr<Characteristic>> chars;
};

struct Device {
  std::string role;  // "phone", "phone2" or "noise"
  std::string address;
  std::string name;
  std::string adapter;
  std::string path;
  std::vector<std::string> advertised;  // the service UUIDs in its advertisements
  std::vector<std::string> uuids;       // Device1.UUIDs
  bool paired = false;
  // Its services were resolved once (bluetoothd's le_state.svc_resolved, kept across
  // disconnects): UUIDs come from the GATT services from then on, no longer from adverts.
  bool gatt_resolved = false;
  bool app_running = true;  // the phone's Tavolet app, which serves and advertises the service
  unsigned app_generation = 0;  // how often its app registered its service (new handles each time)
  bool connected = false;
  bool services_resolved = false;
  bool in_range = true;
  bool heard = false;  // advertised during the running scan
  bool quiet = false;  // in range, but no scan hears it (BlueZ holds what it advertised)
  std::map<std::string, Bytes> service_data;  // what it advertises, by service UUID
  std::map<std::string, Bytes> shown_service_data;  // what the Device1 object shows
  bool service_data_as_text = false;  // each value a string instead of bytes, as no BlueZ sends it
  int advertise_after_ms = 0;
  int16_t rssi = -61;
  std::unique_ptr<sdbus::IObject> object;
  std::vector<std::unique_ptr<GattService>> services;
  std::vector<std::shared_ptr<sdbus::MethodCall>> pending_connects;
  Characteristic* find(const std::string& uuid) {
    for (auto& s : services)
      for (auto& c : s->chars)
        if (c->uuid == uuid) return c.get();
    return nullptr;
  }
};

struct Adapter {
  int index = 0;
  std::string path;
  std::unique_ptr<sdbus::IObject> object;
  bool powered = true;
  std::set<std::string> discovery;  // senders with a discovery session
  // A StopDiscovery the kernel refused as busy left bluetoothd believing that the scan
  // still runs (Discovering stays true): a start with the same filter is then answered
  // without scanning, and the next stop clears it.
  bool stale_discovery = false;
  std::map<std::string, Properties> filters;
  uint64_t advertising_rounds = 0;  // the current chain of advertising rounds
  std::shared_ptr<sdbus::MethodCall> unanswered_start;  // start-clash: the StartDiscovery awaiting the kernel
};

class Daemon {
 public:
  Daemon(Options options, sdbus::IConnection& bus)
      : options_(std::move(options)), bus_(bus), log_(options_.log), signer_(options_.key) {
    if (options_.scenario.starts_with("pair") && options_.pair_code_file.empty())
      throw std::runtime_error("the pairing scenarios need --pair-code-file");
    if (!options_.pair_code_file.empty() && options_.scenario == "pair-other-curve") {
      EVP_PKEY* koblitz = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "secp256k1");
      if (!koblitz) throw std::runtime_error("cannot make a secp256k1 key");
      pairing_.emplace(koblitz, options_.cn, options_.device_id);
      EVP_PKEY_free(koblitz);
    } else if (!options_.pair_code_file.empty()) {
      pairing_.emplace(signer_.key(), options_.cn, options_.device_id);
    }
  }

  void setup() {
    root_ = sdbus::createObject(bus_, "/");
    root_->addObjectManager();
    root_->finishRegistration();
    if (options_.scenario != "no-adapter") {
      for (int index : options_.adapters) add_adapter(index);
      // Phones and other devices live under the adapter with the lowest index.
      auto home = std::min_element(adapters_.begin(), adapters_.end(),
                                   [](const auto& a, const auto& b) { return a->index < b->index; });
      add_devices((*home)->path);
    }
    owner_watch_ = bus_.addMatch(
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged'",
        [this](sdbus::Message& m) {
          std::string name, old_owner, new_owner;
          m >> name >> old_owner >> new_owner;
          if (new_owner.empty() && !name.empty() && name[0] == ':') sender_left(name);
        });
    add_control();
    bus_.requestName("org.bluez");
    log_.event("-", "/", "ready", options_.scenario);
    if (pairing_ && phone_) after(0, [this] { poll_code(); });
  }

  void run() {
    for (;;) {
      while (bus_.processPendingRequest()) {
      }
      auto poll_data = bus_.getEventLoopPollData();
      int timeout = poll_data.getPollTimeout();
      if (!timers_.empty()) {
        auto until = std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first - Clock::now()).count();
        int due = static_cast<int>(std::max<long long>(0, until));
        timeout = timeout < 0 ? due : std::min(timeout, due);
      }
      pollfd fd{poll_data.fd, poll_data.events, 0};
      ::poll(&fd, 1, timeout);
      run_timers();
    }
  }

 private:
  void after(int ms, std::function<void()> action) {
    timers_.emplace(Clock::now() + std::chrono::milliseconds(ms), std::move(action));
  }

  void run_timers() {
    while (!timers_.empty() && timers_.begin()->first <= Clock::now()) {
      auto action = std::move(timers_.begin()->second);
      timers_.erase(timers_.begin());
      action();
    }
  }

  static std::string sender_of(sdbus::IObject& object) {
    auto* message = object.getCurrentlyProcessedMessage();
    return message ? message->getSender() : std::string("-");
  }

  void emit_changed(sdbus::IObject& object, const std::string& path, const std::string& interface, Properties changed,
                    std::vector<std::string> invalidated = {}) {
    auto signal = object.createSignal(properties_interface, "PropertiesChanged");
    signal << interface << changed << invalidated;
    object.emitSignal(signal);
    (void)path;
  }

  // What a test does to the phone while the daemon runs (see the top of the file).
  void add_control() {
    control_ = sdbus::createObject(bus_, control_path);
    control_->registerMethod("StopApp").onInterface(control_interface).implementedAs([this] {
      if (phone_) set_app_running(*phone_, false);
    });
    control_->registerMethod("StartApp").onInterface(control_interface).implementedAs([this] {
      if (phone_) set_app_running(*phone_, true);
    });
    control_->registerMethod("HoldDisconnectReplies").onInterface(control_interface).implementedAs([this](const bool& hold) {
      hold_disconnect_replies_ = hold;
      log_.event("-", control_path, "disconnect-replies", hold ? "held" : "released");
      if (!hold)
        for (auto& answer : std::exchange(held_disconnect_replies_, {})) answer();
    });
    control_->registerMethod("SetScenario").onInterface(control_interface).implementedAs([this](const std::string& name) {
      options_.scenario = name;
      log_.event("-", control_path, "scenario", name);
    });
    control_->finishRegistration();
  }

  // --- adapters ---------------------------------------------------------------------------

  void add_adapter(int index) {
    auto adapter = std::make_unique<Adapter>();
    adapter->index = index;
    adapter->path = "/org/bluez/hci" + std::to_string(index);
    auto& o = adapter->object = sdbus::createObject(bus_, adapter->path);
    Adapter* a = adapter.get();
    std::string address = "00:1A:7D:DA:71:" + std::string(index < 10 ? "0" : "") + std::to_string(index);
    o->registerProperty("Address").onInterface(adapter_interface).withGetter([address] { return address; });
    o->registerProperty("AddressType").onInterface(adapter_interface).withGetter([] { return std::string("public"); });
    o->registerProperty("Name").onInterface(adapter_interface).withGetter([index] { return "fake-hci" + std::to_string(index); });
    o->registerProperty("Alias").onInterface(adapter_interface).withGetter([index] { return "fake-hci" + std::to_string(index); });
    o->registerProperty("Class").onInterface(adapter_interface).withGetter([] { return uint32_t{0x7c010c}; });
    // Switched off and on like bluetoothctl does it: Set of Powered.
    o->registerProperty("Powered")
        .onInterface(adapter_interface)
        .withGetter([a] { return a->powered; })
        .withSetter([this, a](const bool& on) { set_powered(*a, on); });
    o->registerProperty("Discoverable").onInterface(adapter_interface).withGetter([] { return false; });
    o->registerProperty("DiscoverableTimeout").onInterface(adapter_interface).withGetter([] { return uint32_t{180}; });
    o->registerProperty("Pairable").onInterface(adapter_interface).withGetter([] { return true; });
    o->registerProperty("PairableTimeout").onInterface(adapter_interface).withGetter([] { return uint32_t{0}; });
    o->registerProperty("Discovering").onInterface(adapter_interface).withGetter([a] { return !a->discovery.empty() || a->stale_discovery; });
    o->registerProperty("UUIDs").onInterface(adapter_interface).withGetter([] { return std::vector<std::string>{}; });
    o->registerProperty("Roles").onInterface(adapter_interface).withGetter([] {
      return std::vector<std::string>{"central", "peripheral"};
    });
    o->registerMethod("SetDiscoveryFilter").onInterface(adapter_interface).implementedAs([this, a](const Properties& filter) {
      set_discovery_filter(*a, filter);
    });
    o->registerMethod(adapter_interface, "StartDiscovery", "", "", [this, a](sdbus::MethodCall call) {
      start_discovery(*a, std::move(call));
    });
    o->registerMethod(adapter_interface, "StopDiscovery", "", "", [this, a](sdbus::MethodCall call) {
      stop_discovery(*a, std::move(call));
    });
    o->registerMethod("GetDiscoveryFilters").onInterface(adapter_interface).implementedAs([] {
      return std::vector<std::string>{"UUIDs", "RSSI", "Pathloss", "Transport", "DuplicateData", "Discoverable", "Pattern"};
    });
    o->registerMethod("RemoveDevice").onInterface(adapter_interface).implementedAs([this, a](const sdbus::ObjectPath& path) {
      log_.call(sender_of(*a->object), a->path, adapter_interface + ".RemoveDevice", "ok", path);
    });
    o->finishRegistration();
    if (options_.scenario == "powered-off") a->powered = false;
    adapters_.push_back(std::move(adapter));
  }

  // Off: every discovery session ends, every link drops, and until the adapter is on
  // again discovery is refused as not ready. Powered and Discovering change in one signal.
  void set_powered(Adapter& a, bool on) {
    if (a.powered == on) return;
    a.powered = on;
    log_.event("-", a.path, "powered", on ? "on" : "off");
    if (!on) {
      for (const auto& sender : a.discovery) log_.event(sender, a.path, "discovery-session-ended", "adapter off");
      a.discovery.clear();
      a.stale_discovery = false;
      ++a.advertising_rounds;
      for (auto& d : devices_) {
        if (d->adapter != a.path || !d->object) continue;
        for (auto& pending : d->pending_connects)
          reply_error(*pending, sdbus::Error("org.bluez.Error.Failed", "le-connection-abort-by-local"));
        d->pending_connects.clear();
        if (d->heard) {
          d->heard = false;
          emit_changed(*d->object, d->path, device_interface, {}, {"RSSI"});
        }
        if (!d->connected) continue;
        d->connected = false;
        d->services_resolved = false;
        d->object->emitPropertiesChangedSignal(device_interface, {"ServicesResolved", "Connected"});
        log_.event("-", d->path, "link-lost", "adapter off");
      }
    }
    a.object->emitPropertiesChangedSignal(adapter_interface, {"Powered", "Discovering"});
  }

  bool refuse_unpowered(Adapter& a, const sdbus::MethodCall& call, const std::string& member) {
    if (a.powered) return false;
    log_.call(call.getSender(), a.path, adapter_interface + "." + member, "org.bluez.Error.NotReady", reply_kind(call));
    reply_error(call, sdbus::Error("org.bluez.Error.NotReady", "Resource Not Ready"));
    return true;
  }

  void set_discovery_filter(Adapter& a, const Properties& filter) {
    auto sender = sender_of(*a.object);
    if (!a.powered) {
      log_.call(sender, a.path, adapter_interface + ".SetDiscoveryFilter", "org.bluez.Error.NotReady");
      throw sdbus::Error("org.bluez.Error.NotReady", "Resource Not Ready");
    }
    std::string detail;
    auto invalid = [&] {
      log_.call(sender, a.path, adapter_interface + ".SetDiscoveryFilter", "org.bluez.Error.InvalidArguments", detail);
      throw sdbus::Error("org.bluez.Error.InvalidArguments", "Invalid arguments in method call");
    };
    for (const auto& [key, value] : filter) {
      detail += key + "=";
      if (key == "UUIDs") {
        if (!value.containsValueOfType<std::vector<std::string>>()) invalid();
        for (const auto& u : value.get<std::vector<std::string>>()) detail += u + ",";
      } else if (key == "Transport") {
        if (!value.containsValueOfType<std::string>()) invalid();
        auto t = value.get<std::string>();
        detail += t;
        if (t != "auto" && t != "bredr" && t != "le") invalid();
      } else if (key == "RSSI") {
        if (!value.containsValueOfType<int16_t>()) invalid();
      } else if (key == "Pathloss") {
        if (!value.containsValueOfType<uint16_t>()) invalid();
      } else if (key == "DuplicateData" || key == "Discoverable") {
        if (!value.containsValueOfType<bool>()) invalid();
      } else if (key == "Pattern") {
        if (!value.containsValueOfType<std::string>()) invalid();
      } else {
        invalid();
      }
      detail += ";";
    }
    a.filters[sender] = filter;
    log_.call(sender, a.path, adapter_interface + ".SetDiscoveryFilter", "ok", detail);
  }

  void start_discovery(Adapter& a, sdbus::MethodCall call) {
    auto sender = call.getSender();
    auto member = adapter_interface + ".StartDiscovery";
    if (refuse_unpowered(a, call, "StartDiscovery")) return;
    if (a.discovery.contains(sender)) {
      log_.call(sender, a.path, member, "org.bluez.Error.InProgress", reply_kind(call));
      reply_error(call, sdbus::Error("org.bluez.Error.InProgress", "Operation already in progress"));
      return;
    }
    bool first = a.discovery.empty();
    a.discovery.insert(sender);
    if (a.stale_discovery) {
      // bluetoothd: "filters were equal, deciding to not restart the scan".
      log_.call(sender, a.path, member, "ok", "not started: a stopped scan taken for running");
      reply(call);
      return;
    }
    log_.call(sender, a.path, member, "ok", reply_kind(call));
    Adapter* ap = &a;
    answer_start(a, std::make_shared<sdbus::MethodCall>(std::move(call)));
    // Discovering follows the reply, as the kernel confirms the scan later.
    if (first) {
      after(options_.start_reply_delay_ms,
            [ap] { ap->object->emitPropertiesChangedSignal(adapter_interface, {"Discovering"}); });
      auto round = ++ap->advertising_rounds;
      after(options_.advertise_delay_ms, [this, ap, round] { advertising_round(*ap, round); });
    }
  }

  // The reply once the kernel confirms the scan. In start-clash, a start that comes
  // while another is unanswered is answered at once, and the earlier one is held.
  void answer_start(Adapter& a, std::shared_ptr<sdbus::MethodCall> call) {
    if (options_.start_reply_delay_ms == 0 && options_.scenario != "start-clash") {
      reply(*call);
      return;
    }
    bool clash = options_.scenario == "start-clash";
    if (clash) {
      if (auto earlier = std::exchange(a.unanswered_start, nullptr)) {
        log_.event(earlier->getSender(), a.path, "start-answer-held", call->getSender());
        after(start_answer_held_ms, [earlier] { reply(*earlier); });
        reply(*call);
        return;
      }
      a.unanswered_start = call;
    }
    Adapter* ap = &a;
    after(options_.start_reply_delay_ms, [ap, call, clash] {
      if (clash) {
        if (ap->unanswered_start != call) return;  // held
        ap->unanswered_start = nullptr;
      }
      reply(*call);
    });
  }

  // While the adapter scans, the devices in range advertise every interval: a new
  // device is announced once, a known one reports a fresh RSSI each round.
  void advertising_round(Adapter& a, uint64_t round) {
    if (a.discovery.empty() || round != a.advertising_rounds) return;
    Adapter* ap = &a;
    for (auto& d : devices_) {
      if (d->adapter != a.path || !d->in_range) continue;
      Device* dp = d.get();
      after(d->advertise_after_ms, [this, ap, dp] { advertise(*ap, *dp); });
    }
    after(options_.advertise_interval_ms, [this, ap, round] { advertising_round(*ap, round); });
  }

  void stop_discovery(Adapter& a, const sdbus::MethodCall& call) {
    auto sender = call.getSender();
    auto member = adapter_interface + ".StopDiscovery";
    if (refuse_unpowered(a, call, "StopDiscovery")) return;
    if (!a.discovery.erase(sender)) {
      log_.call(sender, a.path, member, "org.bluez.Error.Failed", reply_kind(call));
      reply_error(call, sdbus::Error("org.bluez.Error.Failed", "No discovery started"));
      return;
    }
    log_.event(sender, a.path, "discovery-session-ended", "StopDiscovery");
    if (a.stale_discovery && a.discovery.empty()) {
      // No scan to stop: bluetoothd only drops its belief that one runs.
      a.stale_discovery = false;
      log_.event("-", a.path, "stale-discovery-cleared");
      Adapter* ap = &a;
      after(0, [this, ap] { discovery_ended(*ap); });
      log_.call(sender, a.path, member, "ok", reply_kind(call));
      reply(call);
      return;
    }
    if (options_.scenario == "stop-busy" && a.discovery.empty()) {
      // The kernel ended the scan on its own just before (its LE discovery lasts
      // 10.24 s) and refuses the stop: bluetoothd answers busy and keeps Discovering.
      a.stale_discovery = true;
      ++a.advertising_rounds;
      log_.event("-", a.path, "stale-discovery", "stop refused as busy");
      Adapter* ap = &a;
      after(0, [this, ap] { discovery_ended(*ap, false); });
      log_.call(sender, a.path, member, "org.bluez.Error.InProgress", reply_kind(call));
      reply_error(call, sdbus::Error("org.bluez.Error.InProgress", "Operation already in progress"));
      return;
    }
    if (a.discovery.empty()) {
      Adapter* ap = &a;
      after(0, [this, ap] { discovery_ended(*ap); });
    }
    log_.call(sender, a.path, member, "ok", reply_kind(call));
    reply(call);
  }

  // The scan really stops once no session is left: Discovering turns false and the
  // devices it heard lose their RSSI (invalidated, with no value).
  void discovery_ended(Adapter& a, bool discovering_changed = true) {
    if (discovering_changed) a.object->emitPropertiesChangedSignal(adapter_interface, {"Discovering"});
    for (auto& d : devices_) {
      if (d->adapter != a.path || !d->object || !d->heard) continue;
      d->heard = false;
      emit_changed(*d->object, d->path, device_interface, {}, {"RSSI"});
      log_.event("-", d->path, "rssi-invalidated");
    }
  }

  // Whether an advertisement listing `advertised` reaches the clients: with a service
  // filter the kernel and bluetoothd let through only advertisements that list one of
  // its services; a client scanning without one lets every advertisement through, to
  // every client.
  bool passes_filters(const Adapter& a, const std::vector<std::string>& advertised) const {
    for (const auto& sender : a.discovery) {
      auto filter = a.filters.find(sender);
      if (filter == a.filters.end()) return true;
      auto uuids = filter->second.find("UUIDs");
      if (uuids == filter->second.end()) return true;
      auto wanted = uuids->second.get<std::vector<std::string>>();
      if (wanted.empty()) return true;
      for (const auto& uuid : advertised)
        for (const auto& w : wanted)
          if (lower(w) == uuid) return true;
    }
    return false;
  }

  bool filtered_discovery(const Adapter& a) const {
    return std::all_of(a.discovery.begin(), a.discovery.end(), [&](const std::string& sender) {
      auto filter = a.filters.find(sender);
      return filter != a.filters.end() && !filter->second.empty();
    });
  }

  // What the device advertises now: a phone advertises the service while its app runs.
  static std::vector<std::string> advertised_by(const Device& d) { return d.app_running ? d.advertised : std::vector<std::string>{}; }

  // An advertisement heard while a scan runs: a new device is announced with what it
  // advertises; a known one gets the advertised UUIDs it lacked (only while its
  // services were never resolved), its Service Data when it changed, and its RSSI
  // (during a filtered discovery for every advertisement, changed or not; otherwise
  // only the first of the scan, the value being the same). A connected phone does not
  // advertise.
  void advertise(Adapter& a, Device& d) {
    if (a.discovery.empty() || a.stale_discovery || d.connected || d.quiet) return;
    auto advertised = advertised_by(d);
    if (!passes_filters(a, advertised)) return;
    bool first = !d.heard;
    d.heard = true;
    if (!d.object) {
      d.uuids = advertised;
      export_device(d);
      d.object->emitInterfacesAddedSignal();
      log_.event("-", d.path, "device-found", d.role);
      return;
    }
    Properties changed;
    if (!d.gatt_resolved) {
      bool added = false;
      for (const auto& uuid : advertised)
        if (std::find(d.uuids.begin(), d.uuids.end(), uuid) == d.uuids.end()) {
          d.uuids.push_back(uuid);
          added = true;
        }
      if (added) changed.emplace("UUIDs", sdbus::Variant(d.uuids));
    }
    if (d.shown_service_data != d.service_data) {
      // The map is replaced whole.
      d.shown_service_data = d.service_data;
      changed.emplace("ServiceData", sdbus::Variant(service_data_of(d)));
      log_.event("-", d.path, "service-data-changed", d.role);
    }
    if (first || filtered_discovery(a)) changed.emplace("RSSI", sdbus::Variant(d.rssi));
    if (changed.empty()) return;
    emit_changed(*d.object, d.path, device_interface, std::move(changed));
    log_.event("-", d.path, "advertisement", d.role);
  }

  // --- devices ----------------------------------------------------------------------------

  void add_devices(const std::string& adapter) {
    const auto& s = options_.scenario;
    auto add = [&](std::string role, std::string address, std::string name, std::vector<std::string> uuids,
                   int after_ms) -> Device& {
      auto d = std::make_unique<Device>();
      d->role = std::move(role);
      d->address = address;
      d->name = std::move(name);
      d->adapter = adapter;
      std::replace(address.begin(), address.end(), ':', '_');
      d->path = adapter + "/dev_" + address;
      d->advertised = std::move(uuids);
      d->advertise_after_ms = after_ms;
      devices_.push_back(std::move(d));
      return *devices_.back();
    };
    // A headset in range on every scan: it does not offer the phone's service.
    add("noise", "00:0A:45:1C:22:7E", "Headset", {audio_sink_uuid}, 0);
    if (s == "pair-other-tag") {
      // Heard before the phone in every round: one pairing with another code, one not pairing.
      auto& other = add("phone2", "1A:2B:3C:4D:5E:6F", "Galaxy S23", {tavolet_service_uuid}, 0);
      other.service_data[tavolet_service_uuid] = advert_tag(Bytes(16, 0x5a));
      auto& untagged = add("phone3", "2B:3C:4D:5E:6F:70", "Moto G", {tavolet_service_uuid}, 2);
      untagged.service_data[tavolet_service_uuid] = advert_tag(Bytes(16, 0x6b));
      untagged.service_data_as_text = true;
    }
    if (s == "pair-decoy-garbage" || s == "pair-decoy-silent") {
      // Out of range until it hears the tag of the code the phone scanned.
      decoy_ = &add("decoy", "3C:4D:5E:6F:70:81", "Decoy", {tavolet_service_uuid}, 0);
      decoy_->in_range = false;
    }
    auto& phone = add("phone", "C4:7A:21:3B:5E:90", "Pixel 8", {tavolet_service_uuid}, 5);
    phone_ = &phone;
    // A pairing phone shows up once it has scanned a code.
    if (pairing_) phone.in_range = false;
    if (s == "two-phones") add("phone2", "1A:2B:3C:4D:5E:6F", "Galaxy S23", {tavolet_service_uuid}, 15);
    if (s == "not-in-range" || s == "known-in-range") {
      // Remembered from an earlier day: in the tree before any scan.
      phone.paired = true;
      phone.in_range = s == "known-in-range";
      phone.uuids = phone.advertised;
      export_device(phone);
      // Its GATT objects stayed from that day's connection (BlueZ's cache).
      if (phone.in_range) {
        export_gatt(phone);
        announce_gatt(phone, "before any client");
        phone.gatt_resolved = true;
        phone.uuids = service_uuids(phone);
      }
    }
  }

  void export_device(Device& d) {
    auto& o = d.object = sdbus::createObject(bus_, d.path);
    Device* dp = &d;
    o->registerProperty("Address").onInterface(device_interface).withGetter([dp] { return dp->address; });
    o->registerProperty("AddressType").onInterface(device_interface).withGetter([] { return std::string("random"); });
    o->registerProperty("Name").onInterface(device_interface).withGetter([dp] { return dp->name; });
    o->registerProperty("Alias").onInterface(device_interface).withGetter([dp] { return dp->name; });
    o->registerProperty("Paired").onInterface(device_interface).withGetter([dp] { return dp->paired; });
    o->registerProperty("Bonded").onInterface(device_interface).withGetter([dp] { return dp->paired; });
    o->registerProperty("Trusted").onInterface(device_interface).withGetter([] { return false; });
    o->registerProperty("Blocked").onInterface(device_interface).withGetter([] { return false; });
    o->registerProperty("LegacyPairing").onInterface(device_interface).withGetter([] { return false; });
    o->registerProperty("Connected").onInterface(device_interface).withGetter([dp] { return dp->connected; });
    o->registerProperty("UUIDs").onInterface(device_interface).withGetter([dp] { return dp->uuids; });
    o->registerProperty("Adapter").onInterface(device_interface).withGetter([dp] { return sdbus::ObjectPath(dp->adapter); });
    o->registerProperty("ServicesResolved").onInterface(device_interface).withGetter([dp] { return dp->services_resolved; });
    // Present only while the device advertises some: decided when the object is made.
    d.shown_service_data = d.service_data;
    if (!d.service_data.empty())
      o->registerProperty("ServiceData").onInterface(device_interface).withGetter([dp] { return service_data_of(*dp); });
    o->registerMethod(device_interface, "Connect", "", "", [this, dp](sdbus::MethodCall call) { connect(*dp, std::move(call)); });
    o->registerMethod(device_interface, "Disconnect", "", "", [this, dp](sdbus::MethodCall call) {
      disconnect(*dp, std::move(call));
    });
    o->registerMethod("Pair").onInterface(device_interface).implementedAs([] {
      throw sdbus::Error("org.bluez.Error.NotSupported", "Operation is not supported");
    });
    o->registerMethod("CancelPairing").onInterface(device_interface).implementedAs([] {
      throw sdbus::Error("org.bluez.Error.DoesNotExist", "Does Not Exist");
    });
    o->finishRegistration();
  }

  static Properties service_data_of(const Device& d) {
    Properties data;
    for (const auto& [uuid, bytes] : d.shown_service_data)
      data.emplace(uuid, d.service_data_as_text ? sdbus::Variant(hex(bytes)) : sdbus::Variant(bytes));
    return data;
  }

  static void reply(const sdbus::MethodCall& call) {
    if (!call.doesntExpectReply()) call.createReply().send();
  }
  static void reply_error(const sdbus::MethodCall& call, const sdbus::Error& error) {
    if (!call.doesntExpectReply()) call.createErrorReply(error).send();
  }
  static std::string reply_kind(const sdbus::MethodCall& call) {
    return call.doesntExpectReply() ? "no-reply-expected" : "";
  }

  void connect(Device& d, sdbus::MethodCall call) {
    auto sender = call.getSender();
    if (options_.scenario == "connect-fails") {
      log_.call(sender, d.path, device_interface + ".Connect", "org.bluez.Error.Failed", reply_kind(call));
      reply_error(call, sdbus::Error("org.bluez.Error.Failed", "le-connection-abort-by-local"));
      return;
    }
    log_.call(sender, d.path, device_interface + ".Connect", "ok", reply_kind(call));
    if (d.connected) {
      reply(call);
      return;
    }
    auto pending = std::make_shared<sdbus::MethodCall>(std::move(call));
    d.pending_connects.push_back(pending);
    Device* dp = &d;
    after(options_.connect_delay_ms, [this, dp, pending] {
      auto it = std::find(dp->pending_connects.begin(), dp->pending_connects.end(), pending);
      if (it == dp->pending_connects.end()) return;  // cancelled by Disconnect
      dp->pending_connects.erase(it);
      const auto& s = options_.scenario;
      bool newly = !dp->connected;
      dp->connected = true;  // Get and GetManagedObjects say so, signalled or not
      if (newly && s == "connected-before-reply") emit_connected(*dp);
      reply(*pending);
      if (!newly) return;
      log_.event("-", dp->path, "connected");
      if (s == "connected-after-reply") after(0, [this, dp] { emit_connected(*dp); });
      if (s == "drops-after-connect") {
        after(0, [this, dp] {
          dp->connected = false;
          dp->object->emitPropertiesChangedSignal(device_interface, {"Connected"});
          log_.event("-", dp->path, "link-lost");
        });
        return;
      }
      // GATT discovery runs after the reply: longer for a phone new to the daemon.
      after(dp->services.empty() ? options_.resolve_delay_ms : options_.resolve_delay_ms / 3,
            [this, dp] { resolve_services(*dp); });
    });
  }

  void emit_connected(Device& d) {
    if (!d.connected) return;
    d.object->emitPropertiesChangedSignal(device_interface, {"Connected"});
    log_.event("-", d.path, "connected-signalled");
  }

  // GATT discovery done: ServicesResolved, and for objects new to the bus their
  // InterfacesAdded, in the order of this connection (see the top of the file).
  void resolve_services(Device& d) {
    if (!d.connected || d.services_resolved) return;
    Device* dp = &d;
    auto resolved = [this, dp] {
      if (!dp->connected || dp->services_resolved) return;
      dp->services_resolved = true;
      dp->gatt_resolved = true;
      dp->uuids = service_uuids(*dp);
      dp->object->emitPropertiesChangedSignal(device_interface, {"UUIDs", "ServicesResolved"});
      log_.event("-", dp->path, "services-resolved");
      // Notify sessions kept over a disconnection subscribe again on the new link.
      if (Characteristic* c = dp->find(response_char_uuid); c && !c->notify_sessions.empty()) phone_subscribed(*dp);
    };
    if (!d.services.empty()) {
      // Known from an earlier connection: the cache is kept where the phone's database
      // is unchanged (its hash matches); a service its app added or took away since
      // is announced or removed first.
      sync_app_service(d);
      resolved();
      return;
    }
    export_gatt(d);
    const auto& s = options_.scenario;
    bool announce_later = s == "gatt-after-resolved" || (s != "gatt-before-resolved" && ++gatt_exports_ % 2 == 1);
    if (announce_later) {
      resolved();
      after(options_.gatt_delay_ms, [this, dp] { announce_gatt(*dp, "after ServicesResolved"); });
    } else {
      announce_gatt(d, "before ServicesResolved");
      resolved();
    }
  }

  void disconnect(Device& d, sdbus::MethodCall call) {
    auto sender = call.getSender();
    if (options_.scenario == "disconnect-fails") {
      log_.call(sender, d.path, device_interface + ".Disconnect", "org.bluez.Error.Failed", reply_kind(call));
      reply_error(call, sdbus::Error("org.bluez.Error.Failed", "Input/output error"));
      return;
    }
    log_.call(sender, d.path, device_interface + ".Disconnect", "ok", reply_kind(call));
    for (auto& pending : d.pending_connects) {
      reply_error(*pending, sdbus::Error("org.bluez.Error.Failed", "br-connection-canceled"));
      log_.event("-", d.path, "connect-cancelled");
    }
    d.pending_connects.clear();
    if (!d.connected) {
      reply(call);
      return;
    }
    d.services_resolved = false;
    d.object->emitPropertiesChangedSignal(device_interface, {"ServicesResolved"});
    Device* dp = &d;
    auto answer = [this, dp, call] {
      reply(call);
      after(options_.link_down_delay_ms, [this, dp] {
        dp->connected = false;
        dp->object->emitPropertiesChangedSignal(device_interface, {"Connected"});
        log_.event("-", dp->path, "disconnected");
        link_down(*dp);
      });
    };
    if (hold_disconnect_replies_) held_disconnect_replies_.push_back(std::move(answer));
    else if (options_.disconnect_reply_delay_ms > 0) after(options_.disconnect_reply_delay_ms, std::move(answer));
    else answer();
  }

  // --- GATT -------------------------------------------------------------------------------

  static std::vector<std::string> service_uuids(const Device& d) {
    std::vector<std::string> uuids;
    for (const auto& service : d.services) uuids.push_back(service->uuid);
    return uuids;
  }

  GattService* app_service(Device& d) {
    for (auto& service : d.services)
      if (service->uuid == tavolet_service_uuid) return service.get();
    return nullptr;
  }

  // The cached GATT objects follow the phone's database: the app's service is there
  // while the app runs. Objects removed go with InterfacesRemoved, children first.
  void sync_app_service(Device& d) {
    auto* cached = app_service(d);
    if (d.app_running && !cached) {
      export_app_service(d);
      auto& added = *d.services.back();
      added.object->emitInterfacesAddedSignal();
      for (auto& c : added.chars) c->object->emitInterfacesAddedSignal();
      log_.event("-", added.path, "app-service-added");
    } else if (!d.app_running && cached) {
      for (auto& c : cached->chars) {
        c->object->emitInterfacesRemovedSignal();
        c->object.reset();
      }
      cached->object->emitInterfacesRemovedSignal();
      log_.event("-", cached->path, "app-service-removed");
      std::erase_if(d.services, [&](const auto& service) { return service.get() == cached; });
    }
  }

  // The phone's app ends or starts again. While connected, the phone tells of the
  // change at once (Service Changed): bluetoothd updates the objects and the UUIDs.
  // Otherwise the central learns of it at the next connection.
  void set_app_running(Device& d, bool running) {
    if (d.app_running == running) return;
    d.app_running = running;
    log_.event("-", d.path, running ? "app-started" : "app-ended");
    if (!d.connected || !d.services_resolved) return;
    sync_app_service(d);
    d.uuids = service_uuids(d);
    d.object->emitPropertiesChangedSignal(device_interface, {"UUIDs"});
  }

  void export_gatt(Device& d) {
    auto& access = add_service(d, 0x0001, generic_access_uuid);
    add_char(access, 0x0002, device_name_uuid, {"read"});
    export_service(d, access);
    if (d.app_running) export_app_service(d);
  }

  // The app's service; each registration of it gets handles of its own, as on a phone.
  void export_app_service(Device& d) {
    auto base = 0x000a + 0x10 * d.app_generation++;
    auto& tavolet = add_service(d, base, tavolet_service_uuid);
    if (options_.scenario != "no-request-char")
      add_char(tavolet, base + 1, request_char_uuid, {"write-without-response", "write"});
    if (options_.scenario != "no-response-char") add_char(tavolet, base + 3, response_char_uuid, {"notify"});
    add_char(tavolet, base + 5, other_char_uuid, {"read", "notify"});
    export_service(d, tavolet);
  }

  static GattService& add_service(Device& d, unsigned handle, const std::string& uuid) {
    auto s = std::make_unique<GattService>();
    char name[16];
    std::snprintf(name, sizeof name, "/service%04x", handle);
    s->path = d.path + name;
    s->uuid = uuid;
    d.services.push_back(std::move(s));
    return *d.services.back();
  }

  static void add_char(GattService& s, unsigned handle, const std::string& uuid, std::vector<std::string> flags) {
    auto c = std::make_unique<Characteristic>();
    char name[16];
    std::snprintf(name, sizeof name, "/char%04x", handle);
    c->path = s.path + name;
    c->uuid = uuid;
    c->flags = std::move(flags);
    s.chars.push_back(std::move(c));
  }

  void export_service(Device& d, GattService& s) {
    GattService* sp = &s;
    auto& o = s.object = sdbus::createObject(bus_, s.path);
    o->registerProperty("UUID").onInterface(gatt_service_interface).withGetter([sp] { return sp->uuid; });
    Device* dp = &d;
    o->registerProperty("Device").onInterface(gatt_service_interface).withGetter([dp] { return sdbus::ObjectPath(dp->path); });
    o->registerProperty("Primary").onInterface(gatt_service_interface).withGetter([] { return true; });
    o->registerProperty("Includes").onInterface(gatt_service_interface).withGetter([] { return std::vector<sdbus::ObjectPath>{}; });
    o->finishRegistration();
    for (auto& c : s.chars) export_char(d, *sp, *c);
  }

  // InterfacesAdded of the GATT objects: each service, then its characteristics.
  void announce_gatt(Device& d, const std::string& when) {
    if (d.services.empty()) return;
    for (auto& s : d.services) {
      s->object->emitInterfacesAddedSignal();
      for (auto& c : s->chars) c->object->emitInterfacesAddedSignal();
    }
    log_.event("-", d.path, "gatt-announced", when);
  }

  void export_char(Device& d, GattService& s, Characteristic& c) {
    Characteristic* cp = &c;
    Device* dp = &d;
    auto& o = c.object = sdbus::createObject(bus_, c.path);
    o->registerProperty("UUID").onInterface(characteristic_interface).withGetter([cp] { return cp->uuid; });
    GattService* sp = &s;
    o->registerProperty("Service").onInterface(characteristic_interface).withGetter([sp] { return sdbus::ObjectPath(sp->path); });
    o->registerProperty("Flags").onInterface(characteristic_interface).withGetter([cp] { return cp->flags; });
    o->registerProperty("Value").onInterface(characteristic_interface).withGetter([cp] { return cp->value; });
    o->registerProperty("MTU").onInterface(characteristic_interface).withGetter([] { return uint16_t{517}; });
    if (c.can_notify()) {
      o->registerProperty("Notifying").onInterface(characteristic_interface).withGetter([cp] { return !cp->notify_sessions.empty(); });
      o->registerProperty("NotifyAcquired").onInterface(characteristic_interface).withGetter([] { return false; });
    }
    if (std::find(c.flags.begin(), c.flags.end(), "write-without-response") != c.flags.end())
      o->registerProperty("WriteAcquired").onInterface(characteristic_interface).withGetter([] { return false; });
    o->registerMethod("ReadValue").onInterface(characteristic_interface).implementedAs([this, dp, cp](const Properties&) {
      log_.call(sender_of(*cp->object), cp->path, characteristic_interface + ".ReadValue", dp->connected ? "ok" : "org.bluez.Error.Failed");
      if (!dp->connected) throw sdbus::Error("org.bluez.Error.Failed", "Not connected");
      return bytes_of(cp->uuid == device_name_uuid ? dp->name : "");
    });
    o->registerMethod("WriteValue").onInterface(characteristic_interface).implementedAs(
        [this, dp, cp](const std::vector<uint8_t>& value, const Properties& options) { write_value(*dp, *cp, value, options); });
    o->registerMethod("StartNotify").onInterface(characteristic_interface).implementedAs([this, dp, cp] { start_notify(*dp, *cp); });
    o->registerMethod("StopNotify").onInterface(characteristic_interface).implementedAs([this, cp] { stop_notify(*cp); });
    o->finishRegistration();
  }

  void write_value(Device& d, Characteristic& c, const std::vector<uint8_t>& value, const Properties& options) {
    auto sender = sender_of(*c.object);
    auto member = characteristic_interface + ".WriteValue";
    std::string type;
    uint16_t offset = 0;
    for (const auto& [key, v] : options) {
      if (key == "type") {
        if (!v.containsValueOfType<std::string>()) {
          log_.call(sender, c.path, member, "org.bluez.Error.InvalidArguments", hex(value));
          throw sdbus::Error("org.bluez.Error.InvalidArguments", "Invalid arguments in method call");
        }
        type = v.get<std::string>();
      } else if (key == "offset") {
        if (!v.containsValueOfType<uint16_t>()) {
          log_.call(sender, c.path, member, "org.bluez.Error.InvalidArguments", hex(value));
          throw sdbus::Error("org.bluez.Error.InvalidArguments", "Invalid arguments in method call");
        }
        offset = v.get<uint16_t>();
      }
    }
    std::string detail = "type=" + type + " value=" + hex(value);
    if (!d.connected) {
      log_.call(sender, c.path, member, "org.bluez.Error.Failed", detail);
      throw sdbus::Error("org.bluez.Error.Failed", "Not connected");
    }
    if (!type.empty() && type != "command" && type != "request" && type != "reliable") {
      log_.call(sender, c.path, member, "org.bluez.Error.NotSupported", detail);
      throw sdbus::Error("org.bluez.Error.NotSupported", "Operation is not supported");
    }
    if (type == "command" && offset != 0) {
      log_.call(sender, c.path, member, "org.bluez.Error.NotSupported", detail);
      throw sdbus::Error("org.bluez.Error.NotSupported", "Operation is not supported");
    }
    log_.call(sender, c.path, member, "ok", detail);
    if (c.uuid == request_char_uuid && type == "command") phone_answers(d, std::string(value.begin(), value.end()));
    if (c.uuid == request_char_uuid && type == "request") phone_pairs(d, std::string(value.begin(), value.end()));
  }

  void start_notify(Device& d, Characteristic& c) {
    auto sender = sender_of(*c.object);
    auto member = characteristic_interface + ".StartNotify";
    if (!c.can_notify()) {
      log_.call(sender, c.path, member, "org.bluez.Error.NotSupported");
      throw sdbus::Error("org.bluez.Error.NotSupported", "Operation is not supported");
    }
    log_.call(sender, c.path, member, "ok");
    if (c.notify_sessions.contains(sender)) return;
    bool first = c.notify_sessions.empty();
    c.notify_sessions.insert(sender);
    if (first) c.object->emitPropertiesChangedSignal(characteristic_interface, {"Notifying"});
    if (c.uuid == response_char_uuid && d.connected) phone_subscribed(d);
  }

  void stop_notify(Characteristic& c) {
    auto sender = sender_of(*c.object);
    if (!c.notify_sessions.erase(sender)) {
      log_.call(sender, c.path, characteristic_interface + ".StopNotify", "org.bluez.Error.Failed");
      throw sdbus::Error("org.bluez.Error.Failed", "No notify session started");
    }
    log_.call(sender, c.path, characteristic_interface + ".StopNotify", "ok");
    if (c.notify_sessions.empty()) c.object->emitPropertiesChangedSignal(characteristic_interface, {"Notifying"});
  }

  // A notification from the phone reaches the bus only while some client has a
  // notify session on that characteristic and the link is up. The other
  // characteristic stands for one a different program subscribed to.
  void notify(Device& d, const std::string& uuid, const std::vector<uint8_t>& value) {
    Characteristic* c = d.find(uuid);
    if (!c || !d.connected || (uuid != other_char_uuid && c->notify_sessions.empty())) {
      log_.event("-", c ? c->path : d.path, "notification-dropped", hex(value));
      return;
    }
    c->value = value;
    emit_changed(*c->object, c->path, characteristic_interface, {{"Value", sdbus::Variant(value)}});
    log_.event("-", c->path, "notification", hex(value));
  }

  // The phone's side of an exchange; it thinks (and signs) after the write's reply.
  void phone_answers(Device& d, const std::string& message) {
    const auto& s = options_.scenario;
    if (s == "silent") return;
    Device* dp = &d;
    int delay = options_.reply_delay_ms;
    if (s == "other-char-first") {
      after(delay, [this, dp] { notify(*dp, other_char_uuid, bytes_of(R"({"signature":"from-another-characteristic"})")); });
      delay += std::max(1, options_.reply_delay_ms);
    }
    after(delay, [this, dp, message] {
      for (auto& reply : replies_to(message)) notify(*dp, response_char_uuid, reply);
    });
  }

  std::vector<std::vector<uint8_t>> replies_to(const std::string& message) const {
    const auto& s = options_.scenario;
    auto signature = [&] {
      auto hash = requested_hash(message);
      if (!hash) return std::string("bm8taGFzaA==");
      return s == "sign-full-length" ? signer_.sign_full_length_base64(*hash) : signer_.sign_base64(*hash);
    };
    if (s == "reject") return {bytes_of(R"({"status":"rejected"})")};
    if (s == "reject-with-signature") return {bytes_of(R"({"signature":"c2ln","status":"rejected"})")};
    if (s == "capital-rejected") return {bytes_of(R"({"signature":")" + signature() + R"(","status":"Rejected"})")};
    if (s == "non-json") return {bytes_of("signed, see you")};
    if (s == "number-signature") return {bytes_of(R"({"signature":42})")};
    if (s == "null-signature") return {bytes_of(R"({"signature":null})")};
    if (s == "array") return {bytes_of(R"(["c2ln"])")};
    if (s == "empty-reply") return {{}};
    if (s == "non-base64-signature") return {bytes_of(R"({"signature":"not Base64!"})")};
    if (s == "non-ecdsa-signature") return {bytes_of(R"({"signature":"c2lnbmF0dXJl"})")};
    if (s == "raw-signature") {
      auto hash = requested_hash(message);
      return {bytes_of(R"({"signature":")" + (hash ? signer_.sign_raw_base64(*hash) : std::string()) + R"("})")};
    }
    auto whole = R"({"signature":")" + signature() + R"("})";
    if (s == "two-notifications")
      return {bytes_of(whole.substr(0, whole.size() / 2)), bytes_of(whole.substr(whole.size() / 2))};
    return {bytes_of(whole)};
  }

  // --- pairing ----------------------------------------------------------------------------

  // The phone looks at the code file until it holds a code, and keeps looking for a newer
  // one. The code is the file's first line, taken exactly.
  void poll_code() {
    std::stringstream text;
    text << std::ifstream(options_.pair_code_file).rdbuf();
    std::string line = text.str();
    if (auto end = line.find('\n'); end != std::string::npos) line.resize(end);
    else line.clear();  // written whole with its line break: until then, nothing
    if (!line.empty() && line != code_text_) {
      code_text_ = line;
      auto read = read_pair_code(line);
      if (auto* why = std::get_if<std::string>(&read)) log_.event("-", phone_->path, "code-invalid", *why);
      else code_scanned(std::get<PairCode>(read));
    }
    after(code_poll_ms, [this] { poll_code(); });
  }

  void code_scanned(PairCode code) {
    code_ = std::move(code);
    exchange_.reset();
    const Bytes tag = advert_tag(code_->secret);
    auto& phone = *phone_;
    phone.service_data = {{tavolet_service_uuid, tag}};
    phone.in_range = true;
    log_.event("-", phone.path, "code-scanned", hex(tag));
    if (decoy_) {
      // It heard the tag on the air and advertises it too, ahead of the phone in every round.
      decoy_->service_data = {{tavolet_service_uuid, tag}};
      decoy_->in_range = true;
    }
    if (options_.scenario == "pair-known" && !phone.object) {
      // Held by the daemon from before any scan, and never heard again while one runs.
      phone.quiet = true;
      phone.uuids = advertised_by(phone);
      export_device(phone);
      phone.object->emitInterfacesAddedSignal();
      log_.event("-", phone.path, "device-held", phone.role);
    }
  }

  // A write request to the phone's request characteristic (already answered with
  // success): a pair request, or the desktop's outcome once the phone has replied.
  void phone_pairs(Device& d, const std::string& written) {
    if (!pairing_) return;
    if (&d == decoy_) {
      decoy_answers(d);
      return;
    }
    if (&d != phone_) return;
    if (exchange_ && is_outcome(written)) {
      outcome_written(d, written);
      return;
    }
    if (!code_) {
      refuse(d, "no pairing code scanned");
      return;
    }
    auto checked = check_pair_request(written, *code_);
    if (auto* fault = std::get_if<std::string>(&checked)) {
      refuse(d, *fault);
      return;
    }
    log_.event("-", d.path, "pair-request", "ok");
    const auto& s = options_.scenario;
    exchange_.emplace(PhoneExchange{std::get<PairRequest>(std::move(checked)), std::nullopt, false, false, false,
                                    ++exchanges_});
    const uint64_t id = exchange_->id;
    Device* dp = &d;
    // Before it asks its user, the phone shows it holds S.
    after(options_.wait_delay_ms, [this, dp, id] {
      if (!exchange_ || exchange_->id != id) return;
      Faults faults;
      faults.bad_wait_mac = options_.scenario == "pair-wait-bad-mac";
      notify(*dp, response_char_uuid, PairingPhone::wait_signal(*code_, exchange_->request, faults));
      log_.event("-", dp->path, "wait-signal-sent", faults.bad_wait_mac ? "bad mac" : "ok");
      if (options_.scenario == "pair-drops-after-wait") phone_drops_link(*dp, "after the wait signal");
    });
    if (s == "pair-silent") return;
    // The user answers; the phone replies, now or once the desktop has subscribed again.
    after(options_.wait_delay_ms + options_.reply_delay_ms, [this, dp, id] {
      if (!exchange_ || exchange_->id != id) return;
      const auto& s = options_.scenario;
      Faults faults;
      faults.bad_reply_mac = s == "pair-bad-mac";
      faults.bad_proof = s == "pair-bad-proof";
      faults.bad_declined_mac = s == "pair-declined-bad-mac";
      if (s == "pair-declined" || s == "pair-declined-bad-mac")
        exchange_->reply = PairingPhone::declined(*code_, exchange_->request, options_.declined_text, faults);
      else
        exchange_->reply = pairing_->reply(*code_, exchange_->request, faults);
      log_.event("-", dp->path, "pair-reply", exchange_->reply->text);
      deliver_pieces(*dp);
    });
  }

  // A request that fails its checks is never shown to the user: the phone drops that
  // central and goes on advertising.
  void refuse(Device& d, const std::string& why) {
    log_.event("-", d.path, "pair-request", why);
    Device* dp = &d;
    after(0, [this, dp] { phone_drops_link(*dp, "the phone refused the request"); });
  }

  void decoy_answers(Device& d) {
    log_.event("-", d.path, "decoy-request", options_.scenario);
    if (options_.scenario != "pair-decoy-garbage") return;
    Device* dp = &d;
    after(options_.wait_delay_ms, [this, dp] { notify(*dp, response_char_uuid, bytes_of("bad")); });
  }

  // The reply's pieces go out when the link is up and the desktop subscribed on it,
  // once per link: after a drop, the desktop's new subscription brings them again.
  void deliver_pieces(Device& d) {
    if (!exchange_ || !exchange_->reply || exchange_->done || exchange_->delivered_on_link) return;
    Characteristic* c = d.find(response_char_uuid);
    if (!d.connected || !c || c->notify_sessions.empty()) {
      log_.event("-", d.path, "pieces-held", "until the desktop subscribes again");
      return;
    }
    exchange_->delivered_on_link = true;
    send_pieces(d, exchange_->reply->text);
  }

  void phone_subscribed(Device& d) {
    if (&d != phone_ || !exchange_ || !exchange_->reply || exchange_->delivered_on_link) return;
    Device* dp = &d;
    after(0, [this, dp] { deliver_pieces(*dp); });
  }

  void outcome_written(Device& d, const std::string& outcome) {
    std::string verdict = !exchange_->reply ? "bad: an outcome before the reply"
                                            : PairingPhone::check_outcome(outcome, *code_, exchange_->request,
                                                                          *exchange_->reply);
    log_.event("-", d.path, "pair-outcome", verdict);
    exchange_->done = true;
  }

  void send_pieces(Device& d, const std::string& reply) {
    const auto& s = options_.scenario;
    auto pieces = cut_into_pieces(reply, static_cast<std::size_t>(std::max(1, options_.piece_size)));
    std::vector<std::size_t> order(pieces.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    if (s == "pair-out-of-order") {
      static const std::size_t as_delivered[] = {1, 0, 4, 3, 2, 5};  // 2,1,5,4,3,6 counted from one
      if (order.size() >= std::size(as_delivered))
        std::copy(std::begin(as_delivered), std::end(as_delivered), order.begin());
      else
        std::reverse(order.begin(), order.end());
    }
    if (s == "pair-missing-piece") order.erase(order.begin() + (order.size() > 1 ? 1 : 0));
    if (s == "pair-second-count" && pieces.size() > 1) {
      auto count = pieces.size() + 1;
      pieces[1][2] = static_cast<uint8_t>(count >> 8);
      pieces[1][3] = static_cast<uint8_t>(count & 0xff);
    }
    std::vector<Bytes> sent;
    for (auto index : order) {
      sent.push_back(pieces[index]);
      if (s == "pair-clashing-repeat" && index == 0) {
        auto clash = pieces[0];
        clash.back() ^= 0x20;
        sent.push_back(clash);
      }
    }
    const bool drop = s == "pair-drops" && !exchange_->dropped_once;
    if (drop) {
      exchange_->dropped_once = true;
      sent.resize(std::max<std::size_t>(1, sent.size() / 2));
    }
    std::string indexes;
    for (const auto& piece : sent) indexes += (indexes.empty() ? "" : ",") + std::to_string(piece[0] << 8 | piece[1]);
    for (const auto& piece : sent) notify(d, response_char_uuid, piece);
    log_.event("-", d.path, "pieces-sent", indexes);
    if (drop) phone_drops_link(d, "after half of the pieces");
    if (s == "pair-drops-after-reply") phone_drops_link(d, "after the reply");
  }

  // The link drops, from the phone's side: BlueZ tells of it as of a Disconnect, without the reply.
  void phone_drops_link(Device& d, const std::string& why) {
    if (!d.connected) return;
    d.services_resolved = false;
    d.connected = false;
    d.object->emitPropertiesChangedSignal(device_interface, {"ServicesResolved", "Connected"});
    log_.event("-", d.path, "link-lost", why);
    link_down(d);
  }

  void link_down(Device& d) {
    if (&d == phone_ && exchange_) exchange_->delivered_on_link = false;
  }

  // --- sessions ---------------------------------------------------------------------------

  void sender_left(const std::string& sender) {
    for (auto& a : adapters_) {
      a->filters.erase(sender);
      if (a->discovery.erase(sender)) {
        log_.event(sender, a->path, "discovery-session-ended", "owner left the bus");
        if (a->discovery.empty()) {
          a->stale_discovery = false;
          discovery_ended(*a);
        }
      }
    }
    for (auto& d : devices_)
      for (auto& s : d->services)
        for (auto& c : s->chars)
          if (c->notify_sessions.erase(sender)) {
            log_.event(sender, c->path, "notify-session-ended", "owner left the bus");
            if (c->notify_sessions.empty()) c->object->emitPropertiesChangedSignal(characteristic_interface, {"Notifying"});
          }
    log_.event(sender, "/", "client-left");
  }

  Options options_;
  sdbus::IConnection& bus_;
  CallLog log_;
  Signer signer_;
  std::unique_ptr<sdbus::IObject> root_;
  std::unique_ptr<sdbus::IObject> control_;
  bool hold_disconnect_replies_ = false;
  std::vector<std::function<void()>> held_disconnect_replies_;
  std::vector<std::unique_ptr<Adapter>> adapters_;
  std::vector<std::unique_ptr<Device>> devices_;
  std::multimap<Clock::time_point, std::function<void()>> timers_;
  uint64_t gatt_exports_ = 0;  // connections that exported GATT objects so far
  sdbus::Slot owner_watch_;
  std::optional<PairingPhone> pairing_;  // with --pair-code-file
  Device* phone_ = nullptr;
  Device* decoy_ = nullptr;          // pair-decoy-*: a device that copies the phone's tag
  std::string code_text_;            // the code file's line read last
  std::optional<PairCode> code_;     // the code the phone scanned last
  // The phone's pairing with the desktop, from a request that passed its checks.
  struct PhoneExchange {
    PairRequest request;
    std::optional<SentReply> reply;  // once the user has answered
    bool delivered_on_link = false;  // the pieces went out on the link that is up
    bool done = false;               // an outcome came
    bool dropped_once = false;       // pair-drops: the link was lost mid-reply already
    uint64_t id = 0;
  };
  std::optional<PhoneExchange> exchange_;
  uint64_t exchanges_ = 0;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--scenario") o.scenario = value;
    else if (flag == "--log") o.log = value;
    else if (flag == "--key") o.key = value;
    else if (flag == "--advertise-delay-ms") o.advertise_delay_ms = std::stoi(value);
    else if (flag == "--advertise-interval-ms") o.advertise_interval_ms = std::stoi(value);
    else if (flag == "--reply-delay-ms") o.reply_delay_ms = std::stoi(value);
    else if (flag == "--wait-delay-ms") o.wait_delay_ms = std::stoi(value);
    else if (flag == "--connect-delay-ms") o.connect_delay_ms = std::stoi(value);
    else if (flag == "--gatt-delay-ms") o.gatt_delay_ms = std::stoi(value);
    else if (flag == "--resolve-delay-ms") o.resolve_delay_ms = std::stoi(value);
    else if (flag == "--link-down-delay-ms") o.link_down_delay_ms = std::stoi(value);
    else if (flag == "--disconnect-reply-delay-ms") o.disconnect_reply_delay_ms = std::stoi(value);
    else if (flag == "--start-reply-delay-ms") o.start_reply_delay_ms = std::stoi(value);
    else if (flag == "--pair-code-file") o.pair_code_file = value;
    else if (flag == "--cn") o.cn = value;
    else if (flag == "--device-id") o.device_id = value;
    else if (flag == "--declined-text") o.declined_text = value;
    else if (flag == "--piece-size") o.piece_size = std::stoi(value);
    else if (flag == "--adapters") {
      o.adapters.clear();
      std::size_t start = 0;
      while (start <= value.size()) {
        auto comma = value.find(',', start);
        o.adapters.push_back(std::stoi(value.substr(start, comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else {
      throw std::runtime_error("unknown option " + flag);
    }
  }
  return o;
}

}  // namespace
}  // namespace fake_bluez

int main(int argc, char** argv) {
  try {
    auto options = fake_bluez::parse(argc, argv);
    auto bus = sdbus::createSystemBusConnection();
    fake_bluez::Daemon daemon(options, *bus);
    daemon.setup();
    daemon.run();
  } catch (const std::exception& e) {
    std::cerr << "fake_bluez: " << e.what() << "\n";
    return 1;
  }
}
