#include "core/util/log.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <spdlog/details/registry.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/spdlog.h>

#include "core/util/shown_log_message.hpp"

namespace tavolet::log {
namespace {

using spdlog::level::level_enum;

// The levels the registry applies: a component's own, else the one for everything else.
struct Levels {
  spdlog::details::registry::log_levels components;
  level_enum everything_else = level_enum::err;
};

// Our parser, not spdlog::cfg::load_env_levels(): that one lets a later invalid directive cancel an earlier valid one.
std::optional<level_enum> parse_level(std::string_view text) {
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

Levels parse_levels(std::string_view spec) {
  Levels levels;
  while (!spec.empty()) {
    auto comma = spec.find(',');
    auto directive = trim(spec.substr(0, comma));
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    auto eq = directive.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(directive)) levels.everything_else = *level;
      continue;
    }
    auto name = trim(directive.substr(0, eq));
    auto level = parse_level(trim(directive.substr(eq + 1)));
    if (!name.empty() && level) levels.components.insert_or_assign(std::string(name), *level);
  }
  return levels;
}

void apply(Levels levels) {
  spdlog::details::registry::instance().set_levels(std::move(levels.components), &levels.everything_else);
}

// The one sink every component writes through, so that lines never interleave.
const std::shared_ptr<spdlog::sinks::ansicolor_stdout_sink_mt>& sink() {
  static const auto shared = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>();
  return shared;
}

void follow_no_color() {
  const char* no_color = std::getenv("NO_COLOR");
  sink()->set_color_mode(no_color && *no_color ? spdlog::color_mode::never : spdlog::color_mode::always);
}

// The registry's settings for every logger, made once before the first one exists.
void set_up_registry() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    formatter->add_flag<ShownLogMessage>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%-5l%$ %n: %*");
    spdlog::set_formatter(std::move(formatter));
    spdlog::flush_on(level_enum::trace);
    apply(Levels{});
    follow_no_color();
  });
}

}  // namespace

void init() {
  set_up_registry();
  follow_no_color();
  const char* spec = std::getenv("SPDLOG_LEVEL");
  apply(parse_levels(spec ? spec : ""));
}

std::shared_ptr<spdlog::logger> get(std::string_view component) {
  std::string name(component);
  if (auto logger = spdlog::get(name)) return logger;
  set_up_registry();
  // Registering a name twice throws: two first uses at once create it once.
  static std::mutex creating;
  std::lock_guard lock(creating);
  if (auto logger = spdlog::get(name)) return logger;
  auto logger = std::make_shared<spdlog::logger>(std::move(name), sink());
  spdlog::initialize_logger(logger);
  return logger;
}

}  // namespace tavolet::log
