// The SPDLOG_LEVEL filter: which level each component's logger gets from the directives.
#include "core/util/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace tavolet::log {
namespace {

using spdlog::level::level_enum;
constexpr auto trace = level_enum::trace;
constexpr auto debug = level_enum::debug;
constexpr auto info = level_enum::info;
constexpr auto warn = level_enum::warn;
constexpr auto error = level_enum::err;
constexpr auto off = level_enum::off;

// Each test starts from the variable it sets and leaves the process's filter as it found it.
class LogFilter : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("SPDLOG_LEVEL")) saved_ = old;
  }
  void TearDown() override {
    set(saved_ ? saved_->c_str() : nullptr);
    init();
  }
  static void set(const char* value) {
    if (value)
      ::setenv("SPDLOG_LEVEL", value, 1);
    else
      ::unsetenv("SPDLOG_LEVEL");
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(LogFilter, DirectivesGiveEachComponentItsLevel) {
  const struct {
    const char* spec;  // nullptr: the variable is unset
    level_enum csc, ble, sad;
  } cases[] = {
      {nullptr, error, error, error},
      {"", error, error, error},
      {"loud,csc=loud,=debug,csc=,csc", error, error, error},  // nothing valid: errors only
      {"warning,err,critical", error, error, error},           // names that are not accepted
      {"info", info, info, info},
      {" \tDeBuG\t ", debug, debug, debug},
      {",,trace,,", trace, trace, trace},
      {"csc=trace", trace, error, error},
      {" ble = Debug , csc=TRACE", trace, debug, error},
      {"warn,csc=off", off, warn, warn},
      {"csc=info,warn", info, warn, warn},  // a bare level never overrides a component's own
      {"error,info", info, info, info},     // later bare level wins
      {"csc=debug,csc=info", info, error, error},
      {"csc=debug,csc=bogus", debug, error, error},  // an invalid directive changes nothing
      {"debug,bogus", debug, debug, debug},
      {"CSC=debug", error, error, error},  // component names are case-sensitive
      {"csc=debug=info,ble=info", error, info, error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec ? std::string("SPDLOG_LEVEL=\"") + c.spec + "\"" : std::string("SPDLOG_LEVEL unset"));
    set(c.spec);
    init();
    EXPECT_EQ(get("csc")->level(), c.csc);
    EXPECT_EQ(get("ble")->level(), c.ble);
    EXPECT_EQ(get("sad")->level(), c.sad);
  }
}

TEST_F(LogFilter, LoggerCreatedAfterInitTakesItsLevelFromTheFilter) {
  set("warn,filter-late-one=debug");
  init();
  EXPECT_EQ(get("filter-late-one")->level(), debug);
  EXPECT_EQ(get("filter-late-two")->level(), warn);
  EXPECT_EQ(get("filter-late-one"), get("filter-late-one")) << "one logger per component";
}

}  // namespace
}  // namespace tavolet::log
