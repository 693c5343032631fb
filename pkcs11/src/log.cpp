/*
 * Builds the module's logger on first use and sets its level from the environment. log() hands out
 * the same instance each time, and it stays off until init_log has run.
 */
#include "log.hpp"

#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "core/util/shown_log_message.hpp"

namespace tavolet::pkcs11 {
namespace {

// Deliberately leaked: no static destructor may take it away from an exit handler.
spdlog::logger* make_logger() {
  auto* logger = new spdlog::logger("pkcs11", std::make_shared<spdlog::sinks::stderr_sink_mt>());
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // The flag must be added before the pattern is set, since set_pattern compiles `%*` at once. The
  // literal Z holds because the formatter was created with UTC time.
  formatter->add_flag<tavolet::log::ShownLogMessage>('*').set_pattern("[%Y-%m-%dT%H:%M:%S.%eZ] [%l] [tavolet-pkcs11] %*");
  logger->set_formatter(std::move(formatter));
  logger->set_level(spdlog::level::off);
  logger->flush_on(spdlog::level::trace);
  return logger;
}

}  // namespace

spdlog::logger& log() {
  static spdlog::logger* const logger = make_logger();
  return *logger;
}

void init_log() {
  const char* value = std::getenv("TAVOLET_PKCS11_LOG");
  auto level = spdlog::level::off;
  if (value && *value) {
    std::string name(value);
    // The cast avoids passing a negative char to tolower, which is undefined. "WARNING" becomes
    // "warning", then "warn".
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "warning") name = "warn";
    level = spdlog::level::from_str(name);  // an unknown name gives off
  }
  log().set_level(level);
}

}  // namespace tavolet::pkcs11
