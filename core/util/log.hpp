#pragma once
// Logging: one named spdlog logger per component ("csc", "ble", "sad", "store",
// "service", "desktop"), all writing one line per event to standard output.
// The filter comes from SPDLOG_LEVEL: comma-separated directives, each a level
// or component=level. Unset, empty or without one valid directive: errors only.
// ANSI colour unless NO_COLOR is non-empty.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

namespace tavolet::log {

// Reads the environment and (re)configures every logger. Safe to call again.
void init();

// The component's logger, created on first use with the filter's level for it.
std::shared_ptr<spdlog::logger> get(std::string_view component);

// Parsed filter, exposed for tests.
struct Filter {
  std::optional<spdlog::level::level_enum> fallback;  // a bare level directive
  std::vector<std::pair<std::string, spdlog::level::level_enum>> components;
  spdlog::level::level_enum level_for(std::string_view component) const;
};
Filter parse_filter(std::string_view spec);

}  // namespace tavolet::log
