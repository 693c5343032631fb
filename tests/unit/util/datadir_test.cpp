/*
 * Tests how the data directory is chosen from HOME, XDG_DATA_HOME and the user database, and how
 * prepare() creates or refuses it. Environment changes go through EnvVar objects, which put the
 * old values back at the end of their scope, and tests that touch the disk point the variables at
 * a temporary home. prepare() reports at two levels: the outer result fails when an existing
 * directory must not be used, while a failed creation still gives the path, with the error in
 * created. Environment and umask belong to the whole process, so these tests must not share it
 * with others running in parallel threads.
 */
#include "core/util/datadir.hpp"
#include "core/util/datadir_setup.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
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
    // The old value is copied because setenv and unsetenv may invalidate the pointer from getenv.
    // If the variable was unset, old_ stays empty and the destructor unsets it again, which is not
    // the same as setting it to an empty string.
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
  // Kept as a pointer, so the name must outlive the object; the tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Works out the expected fallback straight from the user database. It gives nullopt when the user
// has no entry or the entry names no home, and the test then expects both lookups to fail.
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
  // An empty or relative XDG_DATA_HOME counts as unset, and the path under HOME is taken; an
  // absolute one replaces the whole .local/share part.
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
  // The cast gives both elements the type const char*; with a bare nullptr the list would have no
  // common type to deduce.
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

// The mask keeps the permission bits with setuid, setgid and sticky but drops the file type, so
// the result compares directly with a value such as 0755.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

TEST(DataDirectory, PreparingCreatesItWithItsParentsForTheUserAloneAndReportsWhatCannotBeCreated) {
  testing::TempHome home;
  EnvVar home_var("HOME", home.path().c_str());
  EnvVar xdg("XDG_DATA_HOME", nullptr);
  const auto expected = home.path() / ".local/share/tavolet";

  // With the mask at 0 the requested modes arrive unchanged, so the 0700 checked below is the work
  // of prepare() and not of the user's own mask.
  const mode_t old_mask = ::umask(0);
  // The second run finds the directory in place and must count that as success.
  for (const char* run : {"first start", "directory exists"}) {
    auto prepared = prepare();
    ASSERT_TRUE(prepared) << run << ": " << prepared.error().message;
    EXPECT_EQ(prepared->path, expected) << run;
    EXPECT_TRUE(prepared->created) << run << ": " << prepared->created.error().message;
    EXPECT_TRUE(std::filesystem::is_directory(expected)) << run;
  }
  ::umask(old_mask);
  for (const auto& made : {home.path() / ".local", home.path() / ".local/share", expected}) {
    SCOPED_TRACE(made);
    EXPECT_EQ(mode_of(made), 0700u);
  }

  // A regular file in place of share blocks the creation for root as well, which a missing
  // permission would not.
  std::filesystem::remove_all(home.path() / ".local");
  std::filesystem::create_directories(home.path() / ".local");
  std::ofstream(home.path() / ".local" / "share") << "not a directory";
  auto prepared = prepare();
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->path, expected);
  ASSERT_FALSE(prepared->created);
  // rfind with position 0 can match at the start alone, so this checks a prefix and leaves the
  // text after it open.
  EXPECT_EQ(prepared->created.error().message.rfind("cannot create the data directory " + expected.string() + ": ", 0), 0u)
      << prepared->created.error().message;
}

// A data directory that others may write lets them put or swap the files that hold the
// pairings and the secrets: refused with what to do. One they may only read is the
// user's choice and kept as it is.
TEST(DataDirectory, ADirectoryOthersMayWriteIsRefusedWithWhatToDo) {
  testing::TempHome home;
  // The space in the path shows why the suggested command has to put it in quotes.
  EnvVar xdg("XDG_DATA_HOME", (home.path() / "my data").c_str());
  const auto dir = home.path() / "my data" / "tavolet";
  std::filesystem::create_directories(dir);
  // Write permission for the group is enough for a refusal, and the sticky bit in 01777 does not
  // excuse it. The message shows the mode in four octal digits, hence 0775 and 1777.
  const struct {
    mode_t mode;
    std::string refusal;  // empty: used
  } cases[] = {
      {0700, ""},
      {0755, ""},
      {0775, "The data directory " + dir.string() + " is writable by other users (permissions 0775): run chmod go-w '" +
                 dir.string() + "'"},
      {01777, "The data directory " + dir.string() + " is writable by other users (permissions 1777): run chmod go-w '" +
                  dir.string() + "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // chmod sets the mode exactly, whereas a mode given on creation is reduced by the umask.
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    auto prepared = prepare();
    if (c.refusal.empty()) {
      ASSERT_TRUE(prepared) << prepared.error().message;
      EXPECT_TRUE(prepared->created);
      EXPECT_EQ(mode_of(dir), c.mode) << "left as the user made it";
    } else {
      ASSERT_FALSE(prepared);
      EXPECT_EQ(prepared.error().message, c.refusal);
    }
  }
}

TEST(DataDirectoryAsRoot, AnotherUsersDirectoryIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a directory of another user";
  testing::TempHome home;
  EnvVar xdg("XDG_DATA_HOME", home.path().c_str());
  const auto dir = home.path() / "tavolet";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // The mode stays at 0700, which the test above shows to be acceptable, so the owner alone causes
  // the refusal.
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  auto prepared = prepare();
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().message, "The data directory " + dir.string() +
                                          " cannot hold your pairings and secrets: it belongs to user 65534, not to "
                                          "you (user 0). Remove it, or have it removed; the next start makes it anew");
}

}  // namespace
}  // namespace tavolet::datadir
