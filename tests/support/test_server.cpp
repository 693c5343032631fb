/*
 * Starts a server coroutine on a runtime owned by the fixture and builds the state that the API
 * variant serves. Both constructors take the same road: create the runtime, bind a listener, note
 * its port, then spawn the serving coroutine detached. Setup errors become exceptions, so a test
 * stops there. make_state passes its devices to the store through a short-lived JSON file.
 */
#include "tests/support/test_server.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "core/json/json.hpp"
#include "core/util/log.hpp"

namespace tavolet::testing {
namespace {

Runtime make_runtime() {
  auto runtime = Runtime::create(2);
  if (!runtime) throw std::runtime_error("runtime: " + runtime.error().message);
  return std::move(*runtime);
}

boost::asio::ip::tcp::acceptor make_listener(Runtime& runtime) {
  // Port 0 lets the kernel pick a free port, so servers running side by side do not collide.
  auto acceptor = http::listen_on(runtime.executor(),
                            boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  if (!acceptor) throw std::runtime_error(acceptor.error().message);
  return std::move(*acceptor);
}

}  // namespace

TestServer::TestServer(CscState state, ApiSettings settings) : runtime_(make_runtime()) {
  auto acceptor = make_listener(runtime_);
  // The port must be read here, because the acceptor is moved into the coroutine below.
  port_ = acceptor.local_endpoint().port();
  boost::asio::co_spawn(runtime_.executor(), serve_on(std::move(state), std::move(acceptor), std::move(settings)),
                        boost::asio::detached);
}

TestServer::TestServer(http::Router router, http::ServerSettings settings) : runtime_(make_runtime()) {
  auto acceptor = make_listener(runtime_);
  port_ = acceptor.local_endpoint().port();
  if (!settings.log) settings.log = log::get("csc");
  boost::asio::co_spawn(runtime_.executor(), http::serve(std::move(router), std::move(acceptor), std::move(settings)),
                        boost::asio::detached);
}

TestServer::~TestServer() { runtime_.shutdown(); }

CscState make_state(const std::vector<std::string>& device_ids) {
  std::vector<TestDevice> devices;
  for (const auto& id : device_ids) devices.push_back({id, {48}});  // not a certificate
  return make_state(devices);
}

CscState make_state(const std::vector<TestDevice>& devices) {
  // The process id keeps parallel test programs apart, and the counter keeps calls within one
  // program apart, even from several threads.
  static std::atomic<unsigned> counter{0};
  auto path = std::filesystem::temp_directory_path() /
              ("tavolet-devices-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".json");
  {
    std::string text;
    json::Writer w(text);
    w.begin_array();
    for (const auto& device : devices) {
      w.begin_object();
      w.key("device_id").string(device.id).key("pc_name").string("test-pc").key("windows_public_key_jwk").string("{}");
      w.key("qes_cert_der").begin_array();
      // The certificate is written as an array of byte values, so {48} becomes [48].
      for (uint8_t byte : device.certificate) w.integer(uint64_t{byte});
      w.end_array();
      w.key("paired_at").integer(int64_t{0});
      w.end_object();
    }
    w.end_array();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the store gets its path.
    std::ofstream(path, std::ios::binary) << text;
  }
  auto store = std::make_shared<AsyncMutex<DeviceStore>>(path);
  std::filesystem::remove(path);
  // The file is already gone, so this count shows what the store took in while it was constructed.
  // The lock is free because nothing else has the store yet.
  if (store->try_lock().value()->devices().size() != devices.size())
    throw std::runtime_error("the device store did not load the test devices");
  std::array<uint8_t, 32> secret{};
  secret.fill(0x5a);
  return CscState{std::move(store), std::make_shared<const SadManager>(secret)};
}

}  // namespace tavolet::testing
