#pragma once
// Test side of the fake BlueZ daemon: a private dbus-daemon in a fresh temporary
// directory (so tests run in parallel), the fake daemon on it with a scenario and
// a throw-away phone key, and DBUS_SYSTEM_BUS_ADDRESS (and DBUS_SESSION_BUS_ADDRESS)
// pointing at that bus for this process and its children while the fixture lives.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/child_process.hpp"

namespace tavolet::fake {

// One line of the fake daemon's call log.
struct Record {
  std::string kind;     // "call" or "event"
  std::string sender;   // the caller's unique bus name
  std::string path;     // object path
  std::string member;   // "org.bluez.Device1.Connect", or an event name
  std::string outcome;  // "ok" or a D-Bus error name; "-" for events
  std::string detail;
};
using Records = std::vector<Record>;

struct FakeBluezOptions {
  std::string scenario = "sign";
  std::vector<std::string> args;  // further fake_bluez flags
  bool start_daemon = true;       // false: a bus on which org.bluez is not running
  // The phone pairs, reading its code from pair_code_path() (always for the pair-* scenarios).
  bool pairing = false;
};

class FakeBluez {
 public:
  explicit FakeBluez(FakeBluezOptions options = {});
  ~FakeBluez();
  FakeBluez(const FakeBluez&) = delete;
  FakeBluez& operator=(const FakeBluez&) = delete;

  const std::string& bus_address() const { return address_; }
  const std::string& key_path() const { return key_path_; }  // the phone's EC private key (PEM)
  const std::string& directory() const { return dir_; }
  const std::string& pair_code_path() const { return code_path_; }
  // Shows the phone a pairing code: the file is replaced whole, so it never reads half a code.
  void write_pair_code(const std::string& code) const;

  Records records() const;
  // Polls the call log until the predicate holds; false when the deadline passes.
  bool wait_until(const std::function<bool(const Records&)>& predicate,
                  std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;
  void stop_daemon();  // bluetoothd goes away
  // bluetoothd is killed and starts again with the same options: it knows no device.
  void restart_daemon();
  // The phone's app ends or starts again (see fake_bluez.cpp).
  void stop_app() const;
  void start_app() const;
  // The replies to Disconnect (and the links' end) are held back until released.
  void hold_disconnect_replies(bool hold) const;
  // The phone behaves as in `scenario` from now on.
  void set_scenario(const std::string& scenario) const;
  // Switches the adapter /org/bluez/hciN off or on, as bluetoothctl does.
  void set_powered(bool on, int adapter = 0) const;

 private:
  std::string dir_;
  std::string address_;
  std::string key_path_;
  std::string log_path_;
  std::string code_path_;
  std::map<std::string, std::string> previous_addresses_;
  std::optional<testing::ChildProcess> bus_;
  void start_daemon();
  std::vector<std::string> daemon_args_;
  std::optional<testing::ChildProcess> daemon_;
};

// Calls whose member ends with `member` (for instance "Device1.Connect").
Records calls(const Records& records, std::string_view member);
// Events with that name.
Records events(const Records& records, std::string_view name);
// Index of the first record matching, or -1.
int index_of(const Records& records, std::string_view kind, std::string_view member, std::string_view sender = {});

// ECDSA P-256 check of a DER signature, given in standard Base64, over a digest.
bool verify_signature(const std::string& key_pem_path, std::span<const uint8_t> digest,
                      const std::string& signature_base64);
// Bytes to lower-case hexadecimal, as the call log writes values.
std::string hex(std::span<const uint8_t> bytes);
std::string hex(std::string_view text);

}  // namespace tavolet::fake
