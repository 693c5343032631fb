#pragma once
// Captures the log lines of some components while it lives (their level is raised
// to trace meanwhile), so tests can assert what was and was not logged. Work that goes
// on after a test's request has been answered (a disconnect) may log while a capture
// comes or goes: captures join and leave a distributing sink that each component's
// logger keeps from the first capture on, never the logger's own list of sinks.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <map>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include "core/util/log.hpp"

namespace tavolet::fake {

struct LogLine {
  std::string component;
  spdlog::level::level_enum level;
  std::string message;
};

class LogCapture {
 public:
  explicit LogCapture(std::vector<std::string> components) : sink_(std::make_shared<Sink>()) {
    for (auto& name : components) {
      auto logger = log::get(name);
      auto captures = captures_of(logger);
      previous_.push_back({logger, logger->level(), captures});
      captures->add_sink(sink_);
      logger->set_level(spdlog::level::trace);
    }
  }
  ~LogCapture() {
    for (auto& [logger, level, captures] : previous_) {
      captures->remove_sink(sink_);
      logger->set_level(level);
    }
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const {
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
  }
  int count(std::string_view component, spdlog::level::level_enum level, std::string_view message) const {
    auto all = lines();
    return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const LogLine& l) {
      return l.component == component && l.level == level && l.message == message;
    }));
  }
  // Messages of one component at `at_least` or above, in order.
  std::vector<std::string> messages(std::string_view component,
                                    spdlog::level::level_enum at_least = spdlog::level::trace) const {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.component == component && l.level >= at_least) out.push_back(l.message);
    return out;
  }

 private:
  struct Sink final : spdlog::sinks::base_sink<std::mutex> {
    std::mutex lines_mutex;
    std::vector<LogLine> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(lines_mutex);
      lines.push_back({std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
                       std::string(msg.payload.begin(), msg.payload.end())});
    }
    void flush_() override {}
  };
  using Captures = spdlog::sinks::dist_sink_mt;
  // The logger's distributing sink, added to it by the first capture.
  static std::shared_ptr<Captures> captures_of(const std::shared_ptr<spdlog::logger>& logger) {
    static std::mutex mutex;
    static std::map<spdlog::logger*, std::shared_ptr<Captures>> all;
    std::lock_guard lock(mutex);
    auto& captures = all[logger.get()];
    if (!captures) {
      captures = std::make_shared<Captures>();
      logger->sinks().push_back(captures);
    }
    return captures;
  }
  struct Previous {
    std::shared_ptr<spdlog::logger> logger;
    spdlog::level::level_enum level;
    std::shared_ptr<Captures> captures;
  };

  std::shared_ptr<Sink> sink_;
  std::vector<Previous> previous_;
};

}  // namespace tavolet::fake
