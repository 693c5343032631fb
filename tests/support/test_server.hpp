#pragma once
// The API server in-process, on an ephemeral port of 127.0.0.1, with its own
// two-thread runtime. Destroying it stops the runtime and cuts every connection.
#include <cstdint>
#include <string>
#include <vector>

#include "core/csc/server.hpp"
#include "core/csc/state.hpp"
#include "core/http/route.hpp"
#include "core/http/server.hpp"
#include "core/util/runtime.hpp"

namespace tavolet::testing {

class TestServer {
 public:
  // The API as the programs serve it (owner check included).
  explicit TestServer(CscState state, ApiSettings settings = {});
  // A router of the test's own, served with the API's logger unless the settings name one.
  explicit TestServer(http::Router router, http::ServerSettings settings = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  uint16_t port() const { return port_; }
  Runtime& runtime() { return runtime_; }

 private:
  Runtime runtime_;
  uint16_t port_ = 0;
};

// A state whose store holds devices with these identifiers, in this order, and a
// SAD manager with a fixed secret.
CscState make_state(const std::vector<std::string>& device_ids = {});

// The same with each device's certificate (DER) given, the first of an id paired first.
struct TestDevice {
  std::string id;
  std::vector<uint8_t> certificate;
};
CscState make_state(const std::vector<TestDevice>& devices);

}  // namespace tavolet::testing
