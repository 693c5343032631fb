#include "core/util/datadir.hpp"
#include "core/util/datadir_setup.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "tests/support/temp_home.hpp"

namespace tavolet::datadir {
namespace {

// Sets or unsets one environment variable for the test's duration.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::optional<std::string> passwd_home() {
  struct passwd* entry = ::getpwuid(::getuid());
  if (!entry || !entry->pw_dir || !*entry->pw_dir) return std::nullopt;
  return std::string(entry->pw_dir);
}

TEST(DataDirectory, FollowsHomeAndXdgDataHome) {
  struct Case {
    const char* home;
    const char* xdg;
    std::string expected;
  };
  const Case cases[] = {
      {"/home/ada", nullptr, "/home/ada/.local/share/tavolet"},
      {"/home/ada", "", "/home/ada/.local/share/tavolet"},
      {"/home/ada", "/data/xdg", "/data/xdg/tavolet"},
      {"/home/ada", "relative/xdg", "/home/ada/.local/share/tavolet"},
      {"/home/with space", nullptr, "/home/with space/.local/share/tavolet"},
  };
  for (const auto& c : cases) {
    EnvVar home("HOME", c.home);
    EnvVar xdg("XDG_DATA_HOME", c.xdg);
    auto dir = data_directory();
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->string(), c.expected) << "HOME=" << c.home << " XDG_DATA_HOME=" << (c.xdg ? c.xdg : "(unset)");
  }
}

TEST(DataDirectory, EmptyOrMissingHomeFallsBackToTheUserDatabase) {
  auto expected = passwd_home();
  EnvVar xdg("XDG_DATA_HOME", nullptr);
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    EnvVar home("HOME", value);
    auto found = home_directory();
    if (!expected) {
      EXPECT_FALSE(found);
      EXPECT_FALSE(data_directory());
      continue;
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(found->string(), *expected);
    EXPECT_EQ(data_directory(), std::filesystem::path(*expected) / ".local/share/tavolet");
  }
}

TEST(DataDirectory, PreparingCreatesItWithItsParentsAndReportsWhatCannotBeCreated) {
  testing::TempHome home;
  EnvVar home_var("HOME", home.path().c_str());
  EnvVar xdg("XDG_DATA_HOME", nullptr);
  const auto expected = home.path() / ".local/share/tavolet";

  for (const char* run : {"first start", "directory exists"}) {
    auto prepared = prepare();
    EXPECT_EQ(prepared.path, expected) << run;
    EXPECT_TRUE(prepared.created) << run << ": " << prepared.created.error().message;
    EXPECT_TRUE(std::filesystem::is_directory(expected)) << run;
  }

  std::filesystem::remove_all(home.path() / ".local");
  std::filesystem::create_directories(home.path() / ".local");
  std::ofstream(home.path() / ".local" / "share") << "not a directory";
  auto prepared = prepare();
  EXPECT_EQ(prepared.path, expected);
  ASSERT_FALSE(prepared.created);
  EXPECT_EQ(prepared.created.error().message.rfind("cannot create the data directory " + expected.string() + ": ", 0), 0u)
      << prepared.created.error().message;
}

}  // namespace
}  // namespace tavolet::datadir
