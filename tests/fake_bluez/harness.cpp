/*
 * Builds a private Bluetooth world for one test fixture and lets the test drive it and look back
 * at what happened. The constructor prepares a directory with bus configuration and phone key,
 * starts the bus, redirects the two bus address variables and only then starts the fake daemon,
 * since each step needs the one before. Control methods reach the daemon as D-Bus calls over that
 * bus, while pairing codes travel through a file. Observations come back through the call log,
 * which records() reads afresh and calls(), events() and index_of() search. The destructor stops
 * the daemon before the bus and then puts the environment back.
 */
#include "harness.hpp"

#include "call_log.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sdbus-c++/sdbus-c++.h>

namespace tavolet::fake {
namespace {

// Tries a real connection, because the socket file can exist before the bus listens on it; a
// refused connection simply means not yet.
bool can_connect(const std::string& socket_path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}


}  // namespace

FakeBluez::FakeBluez(FakeBluezOptions options) {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // string literal.
  char pattern[] = "/tmp/fake-bluez-XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  auto socket_path = dir_ + "/bus.sock";
  address_ = "unix:path=" + socket_path;
  key_path_ = dir_ + "/phone-key.pem";
  log_path_ = dir_ + "/calls.tsv";
  code_path_ = dir_ + "/pair-code.txt";

  std::stringstream config;
  config << std::ifstream(FAKE_BLUEZ_BUS_CONF).rdbuf();
  std::string text = config.str();
  // A file that cannot be opened leaves the text empty, so this one search catches both an
  // unreadable configuration and one without the placeholder.
  auto at = text.find("@SOCKET@");
  if (at == std::string::npos) throw std::runtime_error("cannot read " FAKE_BLUEZ_BUS_CONF);
  // 8 is the length of "@SOCKET@". The stream is a temporary, so the file is flushed and closed at
  // the end of this statement, before dbus-daemon reads it.
  std::ofstream(dir_ + "/bus.conf") << text.replace(at, 8, socket_path);

  // A new key for each fixture, written as PEM without a passphrase: the daemon gets its path
  // through --key, and tests can pass the same file to verify_signature.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (std::FILE* f = std::fopen(key_path_.c_str(), "w")) {
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
  }
  EVP_PKEY_free(key);

  testing::ChildOptions bus_options;
  bus_options.program = "/usr/bin/dbus-daemon";
  bus_options.args = {"--config-file=" + dir_ + "/bus.conf", "--nofork", "--nopidfile"};
  bus_options.output_dir = dir_ + "/dbus-daemon";
  bus_.emplace(bus_options);
  if (!testing::eventually([&] { return can_connect(socket_path); }, std::chrono::seconds(20)))
    throw std::runtime_error("dbus-daemon did not come up");

  // The bus stands in for the session bus too: desktop notifications of the code
  // under test go there (to a fake service, or nowhere), never to the user's desktop.
  for (const char* name : {"DBUS_SYSTEM_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS"}) {
    // Only variables that were set are remembered; a name missing from the map tells the
    // destructor to unset it instead of restoring it.
    if (const char* previous = std::getenv(name)) previous_addresses_[name] = previous;
    ::setenv(name, address_.c_str(), 1);
  }

  // The arguments are kept in a member so that start_daemon can use the same ones again after a
  // restart. The caller's extra flags come last.
  daemon_args_ = {"--scenario", options.scenario, "--log", log_path_, "--key", key_path_};
  if (options.pairing || options.scenario.starts_with("pair"))
    daemon_args_.insert(daemon_args_.end(), {"--pair-code-file", code_path_});
  daemon_args_.insert(daemon_args_.end(), options.args.begin(), options.args.end());
  if (options.start_daemon) start_daemon();
}

void FakeBluez::start_daemon() {
  // Counts the ready events already in the log, so that one from an earlier run cannot end the
  // wait: with one on file, the wait below needs a second.
  auto started = events(records(), "ready").size();
  testing::ChildOptions daemon_options;
  daemon_options.program = FAKE_BLUEZ_BIN;
  daemon_options.args = daemon_args_;
  daemon_options.output_dir = dir_ + "/fake_bluez";
  daemon_.emplace(daemon_options);
  bool ready = wait_until([&](const Records& r) { return events(r, "ready").size() > started; });
  if (!ready) throw std::runtime_error("fake_bluez did not come up");
}

void FakeBluez::restart_daemon() {
  stop_daemon();
  start_daemon();
}

namespace {

// Opens a system bus connection for each call, which lands on the private bus because the
// constructor set DBUS_SYSTEM_BUS_ADDRESS. The call blocks until the reply, and a D-Bus error
// reply is thrown as sdbus::Error.
void call_daemon(const std::string& path, const std::string& interface, const std::string& method,
                 const std::function<void(sdbus::MethodCall&)>& arguments = {}) {
  auto bus = sdbus::createSystemBusConnection();
  auto proxy = sdbus::createProxy(*bus, "org.bluez", path);
  auto call = proxy->createMethodCall(interface, method);
  if (arguments) arguments(call);
  proxy->callMethod(call);
}

}  // namespace

void FakeBluez::stop_app() const { call_daemon("/org/tavolet/fake", "org.tavolet.FakeBluez", "StopApp"); }

void FakeBluez::start_app() const { call_daemon("/org/tavolet/fake", "org.tavolet.FakeBluez", "StartApp"); }

void FakeBluez::hold_disconnect_replies(bool hold) const {
  call_daemon("/org/tavolet/fake", "org.tavolet.FakeBluez", "HoldDisconnectReplies",
              [&](sdbus::MethodCall& call) { call << hold; });
}

void FakeBluez::set_scenario(const std::string& scenario) const {
  call_daemon("/org/tavolet/fake", "org.tavolet.FakeBluez", "SetScenario",
              [&](sdbus::MethodCall& call) { call << scenario; });
}

void FakeBluez::set_powered(bool on, int adapter) const {
  // Properties.Set takes an interface name, a property name and a variant, so the bool has to be
  // wrapped and not sent bare.
  call_daemon("/org/bluez/hci" + std::to_string(adapter), "org.freedesktop.DBus.Properties", "Set",
              [&](sdbus::MethodCall& call) { call << std::string("org.bluez.Adapter1") << std::string("Powered") << sdbus::Variant(on); });
}

FakeBluez::~FakeBluez() {
  daemon_.reset();
  bus_.reset();
  for (const char* name : {"DBUS_SYSTEM_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS"}) {
    if (auto previous = previous_addresses_.find(name); previous != previous_addresses_.end())
      ::setenv(name, previous->second.c_str(), 1);
    else
      ::unsetenv(name);
  }
  // The overload with an error code is used so that a failed removal does not throw out of the
  // destructor.
  std::error_code ignored;
  if (!std::getenv("TAVOLET_KEEP_FAKE_BLUEZ")) std::filesystem::remove_all(dir_, ignored);
}

void FakeBluez::stop_daemon() { daemon_.reset(); }

void FakeBluez::write_pair_code(const std::string& code) const {
  // The partial file lies in the same directory, so the rename stays within one file system and
  // swaps the name in a single step; the temporary stream has closed the file by then.
  auto partial = code_path_ + ".partial";
  std::ofstream(partial) << code << "\n";
  std::filesystem::rename(partial, code_path_);
}

Records FakeBluez::records() const {
  Records out;
  // The six columns of a log line are in the order of Record's fields.
  for (auto& f : testing::read_log_lines(log_path_, 6)) out.push_back(Record{f[0], f[1], f[2], f[3], f[4], f[5]});
  return out;
}

bool FakeBluez::wait_until(const std::function<bool(const Records&)>& predicate,
                           std::chrono::milliseconds deadline) const {
  // Each poll reads the log again, so the predicate is given a complete new list every time and
  // must not keep references into it.
  return testing::eventually([&] { return predicate(records()); }, deadline);
}

// Matches on the end of the member, so "Device1.Connect" finds "org.bluez.Device1.Connect". A bare
// "Connect" matches that method on any interface, but not "Disconnect", whose c is small.
Records calls(const Records& records, std::string_view member) {
  Records out;
  for (const auto& r : records)
    if (r.kind == "call" && r.member.size() >= member.size() &&
        r.member.compare(r.member.size() - member.size(), member.size(), member) == 0)
      out.push_back(r);
  return out;
}

Records events(const Records& records, std::string_view name) {
  Records out;
  for (const auto& r : records)
    if (r.kind == "event" && r.member == name) out.push_back(r);
  return out;
}

// Lets a test compare the order of two records. The member is matched by its ending for events
// too, unlike in events(), and an empty sender accepts every caller.
int index_of(const Records& records, std::string_view kind, std::string_view member, std::string_view sender) {
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    bool member_matches = r.member.size() >= member.size() &&
                          r.member.compare(r.member.size() - member.size(), member.size(), member) == 0;
    if (r.kind == kind && member_matches && (sender.empty() || r.sender == sender)) return static_cast<int>(i);
  }
  return -1;
}

bool verify_signature(const std::string& key_pem_path, std::span<const uint8_t> digest,
                      const std::string& signature_base64) {
  std::FILE* f = std::fopen(key_pem_path.c_str(), "r");
  if (!f) return false;
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!key) return false;
  // Decoding gives three bytes for four characters, so the length of the text is more than enough
  // room.
  std::vector<uint8_t> der(signature_base64.size());
  int n = EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char*>(signature_base64.data()),
                          static_cast<int>(signature_base64.size()));
  bool ok = false;
  if (n > 0) {
    std::size_t length = static_cast<std::size_t>(n);
    // EVP_DecodeBlock counts padding as decoded zero bytes. A 70-byte signature is 96 characters
    // ending in "==": n is 72, and taking off 2 gives the exact length that the DER check needs.
    if (signature_base64.ends_with("==")) length -= 2;
    else if (signature_base64.ends_with("=")) length -= 1;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    // No hash is set on the context, so the digest is verified as given and not hashed again.
    ok = ctx && EVP_PKEY_verify_init(ctx) == 1 &&
         EVP_PKEY_verify(ctx, der.data(), length, digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
  }
  EVP_PKEY_free(key);
  return ok;
}

std::string hex(std::span<const uint8_t> bytes) { return fake_bluez::hex(bytes); }

std::string hex(std::string_view text) {
  return hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace tavolet::fake
