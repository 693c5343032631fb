#pragma once
// Logging: one named spdlog logger per component ("service", "desktop", "csc", "ble",
// "sad", "store", "notify", "pair"), kept in spdlog's registry, all writing one line per
// event to standard output: UTC timestamp, level, component, message; ANSI colour unless
// NO_COLOR is non-empty.
//
// The levels come from SPDLOG_LEVEL, a comma-separated list of directives, each a bare
// level or component=level. Level names: trace, debug, info, warn, error, off, in any
// letter case; spaces and tabs around names are ignored. Invalid directives are ignored;
// a later directive wins over an earlier one for the same component; a bare level applies
// to every component without a directive of its own. Unset, empty or without one valid
// directive: errors only (also before init() has run).
#include <memory>
#include <string_view>

#include <spdlog/logger.h>

namespace tavolet::log {

// Reads SPDLOG_LEVEL and NO_COLOR and (re)configures every logger. Safe to call again.
void init();

// The component's logger, created on first use with the filter's level for it.
std::shared_ptr<spdlog::logger> get(std::string_view component);

}  // namespace tavolet::log
