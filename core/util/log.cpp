#include "core/util/log.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/spdlog.h>

namespace tavolet::log {
namespace {

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  using spdlog::level::level_enum;
  static constexpr std::pair<std::string_view, level_enum> names[] = {
      {"trace", level_enum::trace}, {"debug", level_enum::debug}, {"info", level_enum::info},
      {"warn", level_enum::warn},   {"error", level_enum::err},   {"off", level_enum::off},
  };
  for (auto [name, level] : names) {
    if (text.size() == name.size() &&
        std::equal(text.begin(), text.end(), name.begin(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
      return level;
  }
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct Registry {
  std::mutex mutex;
  Filter filter = parse_filter("");
  std::shared_ptr<spdlog::sinks::ansicolor_stdout_sink_mt> sink;
  std::vector<std::shared_ptr<spdlog::logger>> loggers;

  void configure_sink() {
    const char* no_color = std::getenv("NO_COLOR");
    bool colour = !(no_color && *no_color);
    if (!sink) sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>();
    sink->set_color_mode(colour ? spdlog::color_mode::always : spdlog::color_mode::never);
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %^%-5l%$ %n: %v",
                                                                    spdlog::pattern_time_type::utc));
  }
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

spdlog::level::level_enum Filter::level_for(std::string_view component) const {
  for (auto it = components.rbegin(); it != components.rend(); ++it)
    if (it->first == component) return it->second;
  return fallback.value_or(spdlog::level::err);
}

Filter parse_filter(std::string_view spec) {
  Filter filter;
  while (!spec.empty()) {
    auto comma = spec.find(',');
    auto directive = trim(spec.substr(0, comma));
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    if (directive.empty()) continue;
    auto eq = directive.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(directive)) filter.fallback = level;
      continue;
    }
    auto name = trim(directive.substr(0, eq));
    auto level = parse_level(trim(directive.substr(eq + 1)));
    if (!name.empty() && level) filter.components.emplace_back(std::string(name), *level);
  }
  return filter;
}

void init() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  const char* spec = std::getenv("SPDLOG_LEVEL");
  r.filter = parse_filter(spec ? spec : "");
  r.configure_sink();
  for (auto& logger : r.loggers) logger->set_level(r.filter.level_for(logger->name()));
}

std::shared_ptr<spdlog::logger> get(std::string_view component) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  for (auto& logger : r.loggers)
    if (logger->name() == component) return logger;
  if (!r.sink) r.configure_sink();
  auto logger = std::make_shared<spdlog::logger>(std::string(component), r.sink);
  logger->set_level(r.filter.level_for(component));
  logger->flush_on(spdlog::level::trace);
  r.loggers.push_back(logger);
  return logger;
}

}  // namespace tavolet::log
