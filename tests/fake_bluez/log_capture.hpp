#pragma once
// Captures the log lines of some components while it lives (their level is raised
// to trace meanwhile), so tests can assert what was and was not logged.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>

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
      previous_.push_back({logger, logger->level()});
      logger->sinks().push_back(sink_);
      logger->set_level(spdlog::level::trace);
    }
  }
  ~LogCapture() {
    for (auto& [logger, level] : previous_) {
      auto& sinks = logger->sinks();
      sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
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
  std::shared_ptr<Sink> sink_;
  std::vector<std::pair<std::shared_ptr<spdlog::logger>, spdlog::level::level_enum>> previous_;
};

}  // namespace tavolet::fake
