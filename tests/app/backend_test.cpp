// The windowing back-end check that runs before the toolkit may abort: a table
// of environments with the outcome the toolkit would have.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "app/window/gui_platform.hpp"

namespace tavolet {
namespace {

// Sets variables for one case and puts the old values back afterwards.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& changes) {
    for (const auto& [name, value] : changes) {
      const char* old = std::getenv(name.c_str());
      // The old value is copied at once, since getenv's pointer may not survive the setenv or
      // unsetenv that follows.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      // Nothing removes the variable, while an empty string leaves it set but empty; the table has
      // a DISPLAY case for each.
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  // Nothing marks a variable that was not set before, so the destructor removes it instead of
  // leaving it empty.
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(WindowingBackend, UsableOnlyWhenAPluginCanStart) {
  const std::optional<std::string> unset;
  // A display number nothing listens on.
  const std::string dead_display = ":7391";
  // Only the variables named in `env` change; the rest come from the test's own environment.
  // `reason` is looked at only when the check fails, and need only be a part of the message: the
  // last case stops after "nosuchplatform: " and leaves the text that follows open.
  const struct {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    bool usable;
    std::string reason;
  } cases[] = {
      {"offscreen", {{"QT_QPA_PLATFORM", "offscreen"}}, true, ""},
      {"offscreen with options", {{"QT_QPA_PLATFORM", "offscreen:fontengine=freetype"}}, true, ""},
      {"minimal", {{"QT_QPA_PLATFORM", "minimal"}}, true, ""},
      {"xcb without DISPLAY", {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", unset}}, false, "DISPLAY is not set"},
      {"xcb with an empty DISPLAY", {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", ""}}, false, "DISPLAY is not set"},
      {"xcb with a dead display", {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", dead_display}}, false,
       "cannot connect to the X display \":7391\""},
      {"default without any display",
       {{"QT_QPA_PLATFORM", unset}, {"DISPLAY", unset}, {"WAYLAND_DISPLAY", unset}, {"XDG_SESSION_TYPE", unset}},
       false, "xcb: no X display"},
      {"unknown plugin", {{"QT_QPA_PLATFORM", "nosuchplatform"}}, false, "\"nosuchplatform\" is not installed"},
      {"fallback list reaching a usable plugin", {{"QT_QPA_PLATFORM", "nosuchplatform;offscreen"}}, true, ""},
      {"fallback list of unusable plugins", {{"QT_QPA_PLATFORM", "xcb;nosuchplatform"}, {"DISPLAY", unset}}, false,
       "xcb: no X display (DISPLAY is not set); nosuchplatform: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one pass of the loop, so the next case starts from the original environment.
    ScopedEnv env(c.env);
    auto usable = gui::check_windowing_backend();
    EXPECT_EQ(usable.has_value(), c.usable);
    if (!usable) {
      EXPECT_NE(usable.error().message.find(c.reason), std::string::npos) << usable.error().message;
      // rfind from position 0 can match only at the start: 0 means the message begins with this
      // text, npos that it does not.
      EXPECT_EQ(usable.error().message.rfind("no windowing back end can be started (", 0), 0u);
    }
  }
}

}  // namespace
}  // namespace tavolet
