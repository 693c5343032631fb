// One pairing in process against the fake phone on a private bus: the time from the
// tag's first advertisement, as the daemon announces it on the bus (the phone's
// InterfacesAdded, or the PropertiesChanged of its ServiceData for a phone the daemon
// already holds), to devices.json written (the session's debug line that follows the
// file's replacement): the request and its mac, the wait signal, the reply and its
// judgement included. Each iteration is a new session with a new code in a fresh data
// directory; the fake phone advertises every 10 ms and answers at once (its wait signal
// and its reply).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <sdbus-c++/sdbus-c++.h>
#include <spdlog/sinks/base_sink.h>

#include "core/pair_session/session.hpp"
#include "core/util/log.hpp"
#include "harness.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using Properties = std::map<std::string, sdbus::Variant>;

const std::string phone_path = "/org/bluez/hci0/dev_C4_7A_21_3B_5E_90";
const std::string service_uuid = "3f8c2d50-0001-4b6e-a000-7d04c5e8b913";

// The first time the phone's Service Data carries the wanted tag on the bus.
class AdvertWatch {
 public:
  AdvertWatch() : bus_(sdbus::createSystemBusConnection()) {
    root_ = sdbus::createProxy(*bus_, "org.bluez", "/");
    root_->uponSignal("InterfacesAdded")
        .onInterface("org.freedesktop.DBus.ObjectManager")
        .call([this](const sdbus::ObjectPath& path, const std::map<std::string, Properties>& interfaces) {
          auto device = interfaces.find("org.bluez.Device1");
          if (path == phone_path && device != interfaces.end()) seen(device->second);
        });
    root_->finishRegistration();
    phone_ = sdbus::createProxy(*bus_, "org.bluez", phone_path);
    phone_->uponSignal("PropertiesChanged")
        .onInterface("org.freedesktop.DBus.Properties")
        .call([this](const std::string& interface, const Properties& changed, const std::vector<std::string>&) {
          if (interface == "org.bluez.Device1") seen(changed);
        });
    phone_->finishRegistration();
    bus_->enterEventLoopAsync();
  }
  ~AdvertWatch() { bus_->leaveEventLoop(); }

  void expect(std::vector<uint8_t> tag) {
    std::lock_guard lock(mutex_);
    tag_ = std::move(tag);
    first_.reset();
  }
  // The signal went out before the session could see the phone, but this connection's
  // thread may read it later than the session did.
  std::optional<Clock::time_point> first() {
    std::unique_lock lock(mutex_);
    seen_.wait_for(lock, std::chrono::seconds(5), [this] { return first_.has_value(); });
    return first_;
  }

 private:
  void seen(const Properties& properties) {
    auto now = Clock::now();
    auto data = properties.find("ServiceData");
    if (data == properties.end()) return;
    auto by_uuid = data->second.get<Properties>();
    auto value = by_uuid.find(service_uuid);
    if (value == by_uuid.end()) return;
    std::lock_guard lock(mutex_);
    if (!first_ && value->second.get<std::vector<uint8_t>>() == tag_) {
      first_ = now;
      seen_.notify_all();
    }
  }

  std::unique_ptr<sdbus::IConnection> bus_;
  std::unique_ptr<sdbus::IProxy> root_, phone_;
  std::mutex mutex_;
  std::condition_variable seen_;
  std::vector<uint8_t> tag_;
  std::optional<Clock::time_point> first_;
};

// The time of the session's line that follows the written file.
class WrittenAt final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::optional<Clock::time_point> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(at_, std::nullopt);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (std::string_view(msg.payload.data(), msg.payload.size()).starts_with("Reply accepted")) at_ = msg.time;
  }
  void flush_() override {}

 private:
  std::optional<Clock::time_point> at_;
};

void BM_AdvertToWrittenFile(benchmark::State& state) {
  tavolet::fake::FakeBluez bluez({"pair", {"--advertise-delay-ms", "0", "--advertise-interval-ms", "10",
                                           "--wait-delay-ms", "0", "--reply-delay-ms", "0"}});
  AdvertWatch watch;
  auto written = std::make_shared<WrittenAt>();
  auto logger = tavolet::log::get("pair");
  for (auto& sink : logger->sinks()) sink->set_level(spdlog::level::warn);  // the console stays quiet
  logger->sinks().push_back(written);
  logger->set_level(spdlog::level::debug);
  tavolet::testing::TempHome home;
  std::vector<double> ms;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread a([&] { io.run(); }), b([&] { io.run(); });

  for (auto _ : state) {
    const fs::path data = home.path() / ("data-" + std::to_string(ms.size()));
    fs::create_directories(data);
    auto session = tavolet::pair::Session::start(data);
    if (!session) {
      state.SkipWithError(session.error().message.c_str());
      break;
    }
    watch.expect({session->code().tag.begin(), session->code().tag.end()});
    bluez.write_pair_code(session->code().text);
    auto outcome = asio::co_spawn(io, session->run(tavolet::pair::RunHooks{}), asio::use_future).get();
    auto end = written->take();
    auto start = watch.first();
    if (!outcome || !end || !start) {
      state.SkipWithError(outcome ? "no advertisement or no written file seen" : outcome.error().message.c_str());
      break;
    }
    auto took = std::chrono::duration<double>(*end - *start);
    state.SetIterationTime(took.count());
    ms.push_back(took.count() * 1000);
  }
  io.stop();
  a.join();
  b.join();
  logger->sinks().pop_back();
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
  state.counters["max_ms"] = ms.back();
}
BENCHMARK(BM_AdvertToWrittenFile)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
