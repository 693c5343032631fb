// signHash through the whole bridge, in process, against the fake phone on a
// private bus, with a 50 ms scan and a phone that answers at once:
//  - BM_SignHashOverhead: the bridge's own time per request (HTTP, SAD check, every
//    D-Bus exchange with BlueZ, JSON, the signature's check with the paired
//    certificate), i.e. the request's wall time minus the scan;
//  - BM_SignHashInFlight/500: 500 requests sent at once (with a 3 s scan, so that
//    all of them scan together), all answered; counts the 200s and records the
//    process's peak resident memory.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/ble/link_settings.hpp"
#include "core/csc/server.hpp"
#include "harness.hpp"
#include "tests/support/certificates.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/test_server.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto scan_time = 50ms;

struct Bridge {
  tavolet::fake::FakeBluez bluez{{"sign", {"--advertise-delay-ms", "0", "--reply-delay-ms", "0"}, true}};
  // Paired with the fake phone's own key: every signature is checked, and verifies.
  tavolet::CscState state = tavolet::testing::make_state(
      {{"phone-1", tavolet::testing::make_certificate({.key_pem = bluez.key_path()})}});
  std::unique_ptr<tavolet::testing::TestServer> server;
  std::string request;

  explicit Bridge(std::chrono::milliseconds scan = scan_time) {
    tavolet::ApiSettings settings;
    settings.link.scan_duration = scan;
    settings.link.notify_timeout = 10s;
    server = std::make_unique<tavolet::testing::TestServer>(state, settings);
    auto sad = state.sad->issue("phone-1");
    request = tavolet::testing::make_request(
        "POST", "/csc/v2/signatures/signHash", server->port(),
        R"({"credentialID":"phone-1","SAD":")" + sad.value() +
            R"(","hash":["AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="],"hashAlgo":"2.16.840.1.101.3.4.2.1"})",
        {"Content-Type: application/json"});
  }
};

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;
}

void BM_SignHashOverhead(benchmark::State& state) {
  Bridge bridge;
  std::vector<double> overhead_ms;
  for (auto _ : state) {
    auto start = Clock::now();
    auto reply = tavolet::testing::round_trip(bridge.server->port(), bridge.request);
    auto overhead = std::chrono::duration<double>(Clock::now() - start - scan_time);
    if (!reply || reply->status != 200) {
      state.SkipWithError("signHash did not answer 200");
      break;
    }
    state.SetIterationTime(overhead.count());
    overhead_ms.push_back(overhead.count() * 1000);
  }
  if (overhead_ms.empty()) return;
  std::sort(overhead_ms.begin(), overhead_ms.end());
  state.counters["median_ms"] = overhead_ms[overhead_ms.size() / 2];
  state.counters["p90_ms"] = overhead_ms[overhead_ms.size() * 9 / 10];
}
BENCHMARK(BM_SignHashOverhead)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

void BM_SignHashInFlight(benchmark::State& state) {
  // A phone that is connected stops advertising, so every request must be scanning
  // before the first one connects: a scan long enough for all of them to start.
  Bridge bridge(3s);
  const auto n = static_cast<std::size_t>(state.range(0));
  std::size_t ok = 0;
  for (auto _ : state) {
    std::vector<std::unique_ptr<tavolet::testing::HttpConnection>> clients;
    for (std::size_t i = 0; i < n; ++i) {
      clients.push_back(std::make_unique<tavolet::testing::HttpConnection>(bridge.server->port()));
      clients.back()->send(bridge.request);
    }
    for (auto& client : clients) {
      auto reply = client->read_response();
      if (reply && reply->status == 200) ++ok;
    }
  }
  state.counters["answered_200"] = static_cast<double>(ok);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
  if (ok != n) state.SkipWithError("not every request was answered 200");
}
BENCHMARK(BM_SignHashInFlight)->Arg(500)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
