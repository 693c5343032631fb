// load_or_generate_secret: keeps an intact 32-byte file, replaces anything else
// with fresh random bytes in an owner-only file, and returns every failure.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <iterator>
#include <string>
#include <vector>

#include "app/secret.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/forked_client.hpp"

namespace tavolet {
namespace {

namespace fs = std::filesystem;

// Checks how the secret file is loaded, created, replaced or refused, each test working in a
// temporary directory of its own. A test arranges the file, calls load_or_generate_secret with a
// chosen random source, then compares the result or error with what is left on disk. A counting
// source shows whether new bytes were drawn at all. Tests that loop over cases must clear the file
// or rebuild the directory themselves, because the fixture does so only once per test.
class SecretTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tavolet-secret-XXXXXX").string();
    // mkdtemp writes the generated name into the pattern itself, so the string must be modifiable
    // and dir_ is taken from it afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // Gives the owner full access again, since a directory without write permission cannot be
    // emptied. Errors are ignored because a case may have removed the directory already.
    fs::permissions(dir_, fs::perms::owner_all, ignored);
    fs::remove_all(dir_, ignored);
  }

  fs::path file() const { return dir_ / ".sad_secret"; }
  // Readable and writable by its owner only, as the program makes it.
  void write_file(const std::vector<uint8_t>& bytes) const {
    {
      // The inner scope closes the stream, so the bytes are written out before the permissions
      // change.
      std::ofstream out(file(), std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // A new file's mode depends on the umask and is often 0644, with which a 32-byte secret would
    // be refused.
    fs::permissions(file(), fs::perms(0600));
  }
  std::vector<uint8_t> read_file() const {
    std::ifstream in(file(), std::ios::binary);
    // A missing file reads as an empty vector, which no comparison with expected contents here
    // would accept.
    return {std::istreambuf_iterator<char>(in), {}};
  }

  fs::path dir_;
};

// A random source that yields a known pattern and counts its calls.
struct CountingRandom {
  // A pointer, so the count lands in the test's own variable even if the source is copied.
  int* calls;
  Result<void> operator()(std::span<uint8_t> out) const {
    ++*calls;
    // For 32 bytes this gives 0xA0 to 0xBF. The cast would wrap to 0 at index 96.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(0xA0 + i);
    return {};
  }
};

TEST_F(SecretTest, IntactFileIsUsedUnchangedWhateverItHolds) {
  // Extreme contents show that the length decides, not the values: even 32 zero bytes are kept.
  const std::vector<std::vector<uint8_t>> contents = {std::vector<uint8_t>(32, 0), std::vector<uint8_t>(32, 0xFF)};
  for (const auto& content : contents) {
    write_file(content);
    int calls = 0;
    auto secret = load_or_generate_secret(dir_, CountingRandom{&calls});
    ASSERT_TRUE(secret) << secret.error().message;
    EXPECT_EQ(std::vector<uint8_t>(secret->begin(), secret->end()), content);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(read_file(), content);
  }
}

TEST_F(SecretTest, MissingOrWrongLengthFileIsReplacedWithNewOwnerOnlyRandomBytes) {
  const struct {
    const char* name;
    // No size means no file at all, while 0 means a file that exists but is empty.
    std::optional<std::size_t> existing_size;
  } cases[] = {{"missing", std::nullopt}, {"empty", 0}, {"31 bytes", 31}, {"33 bytes", 33}, {"4096 bytes", 4096}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file());
    if (c.existing_size) {
      write_file(std::vector<uint8_t>(*c.existing_size, 0x11));
      // Looser than the program's own mode, so the check for 0600 below fails if a rewrite keeps
      // the old permissions.
      fs::permissions(file(), fs::perms(0644));
    }
    int calls = 0;
    auto secret = load_or_generate_secret(dir_, CountingRandom{&calls});
    ASSERT_TRUE(secret) << secret.error().message;
    EXPECT_EQ(calls, 1);
    // The first byte of the counting pattern; the old contents were all 0x11.
    EXPECT_EQ(secret->front(), 0xA0);
    EXPECT_EQ(read_file(), std::vector<uint8_t>(secret->begin(), secret->end()));
    EXPECT_EQ(fs::status(file()).permissions(), fs::perms(0600)) << "the rewritten file is owner-only";
  }
}

TEST_F(SecretTest, NewFileIsOwnerOnlyAndReusedOnTheNextStart) {
  auto first = load_or_generate_secret(dir_);
  ASSERT_TRUE(first) << first.error().message;
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 32);

  auto second = load_or_generate_secret(dir_);
  ASSERT_TRUE(second) << second.error().message;
  // Equality means the second call read the file: two separate draws of 32 random bytes would
  // practically never match.
  EXPECT_EQ(*first, *second);
}

TEST_F(SecretTest, EveryFailureIsReturned) {
  const struct {
    const char* name;
    std::function<void(const fs::path& dir)> arrange;
    // The cases that break the file system use the real source, so the failure cannot come from
    // the random bytes.
    RandomSource random;
    std::string message_part;
  } cases[] = {
      {"random source fails", [](const fs::path&) {},
       [](std::span<uint8_t>) -> Result<void> { return fail("entropy exhausted"); }, "entropy exhausted"},
      {"secret path is a directory",
       [](const fs::path& dir) {
         // write_file has already put a regular file here, and a directory cannot be created over
         // it.
         fs::remove(dir / ".sad_secret");
         fs::create_directory(dir / ".sad_secret");
       },
       os_random, ".sad_secret"},
      {"data directory is missing", [](const fs::path& dir) { fs::remove_all(dir); }, os_random, ".sad_secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case may leave a directory in place of the file or no data directory at all, so each one
    // starts from a new directory.
    TearDown();
    SetUp();
    // The wrong length forces a new secret; an intact 32-byte file would be returned before the
    // random source or a write could fail.
    write_file(std::vector<uint8_t>(31, 0x22));
    c.arrange(dir_);
    auto secret = load_or_generate_secret(dir_, c.random);
    ASSERT_FALSE(secret);
    EXPECT_NE(secret.error().message.find(c.message_part), std::string::npos) << secret.error().message;
  }
  // A failed random source leaves the old file as it was.
  TearDown();
  SetUp();
  write_file(std::vector<uint8_t>(31, 0x22));
  ASSERT_FALSE(load_or_generate_secret(dir_, cases[0].random));
  // Holds only if the random bytes are drawn before the old file is truncated or removed.
  EXPECT_EQ(read_file(), std::vector<uint8_t>(31, 0x22));
}

// 32 bytes that others could have read or changed are no secret, and a link is not read
// through nor written through: refused with what to do, never replaced behind the user's
// back. (Bytes of another length are replaced whoever could read them: see above.)
TEST_F(SecretTest, ALinkOrThirtyTwoBytesOthersMayReadOrWriteAreRefusedAndLeftAlone) {
  const std::vector<uint8_t> bytes(32, 0x5A);
  const fs::path real = dir_ / "real-secret";
  const struct {
    const char* name;
    std::function<void()> make;
    std::string reason;
  } cases[] = {
      {"readable by others",
       [&] {
         write_file(bytes);
         // In 0604 the group has no access and others may read, so one bit outside the owner's is
         // enough for refusal.
         fs::permissions(file(), fs::perms(0604));
       },
       "it is readable by other users (permissions 0604): run chmod 600 " + file().string()},
      {"writable by the group",
       [&] {
         write_file(bytes);
         fs::permissions(file(), fs::perms(0620));
       },
       "it is writable by other users (permissions 0620): run chmod 600 " + file().string()},
      {"a link to 32 bytes",
       [&] {
         std::ofstream(real, std::ios::binary) << std::string(32, 'r');
         fs::permissions(real, fs::perms(0600));
         fs::create_symlink(real, file());
       },
       "it is a symbolic link: a secret is only read from a file of its own; put the file itself in its place"},
      {"a link to nothing", [&] { fs::create_symlink(real, file()); },
       "it is a symbolic link: a secret is only read from a file of its own; put the file itself in its place"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a symbolic link leaves its target, so the target is removed separately. That also
    // makes the last case's link point to nothing.
    fs::remove(file());
    fs::remove(real);
    c.make();
    int calls = 0;
    auto secret = load_or_generate_secret(dir_, CountingRandom{&calls});
    ASSERT_FALSE(secret);
    EXPECT_EQ(secret.error().message, "Cannot use " + file().string() + ": " + c.reason);
    EXPECT_EQ(calls, 0) << "no new secret";
    // In the case of a link to nothing, a write through the link would have created the target.
    EXPECT_EQ(fs::exists(real), std::string(c.name) == "a link to 32 bytes") << "nothing written through the link";
    if (fs::exists(real)) {
      EXPECT_EQ(testing::read_file(real), std::string(32, 'r'));
    }
  }
}

// Adds nothing to the fixture; it gives the test that needs root a suite name of its own to select
// by.
class SecretTestAsRoot : public SecretTest {};

TEST_F(SecretTestAsRoot, AnotherUsersSecretIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
  write_file(std::vector<uint8_t>(32, 0x5A));
  fs::permissions(file(), fs::perms(0600));
  // Length and mode are already right, so the owner is the only ground for refusal.
  ASSERT_EQ(::chown(file().c_str(), testing::other_uid, testing::other_uid), 0);
  auto secret = load_or_generate_secret(dir_);
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().message, "Cannot use " + file().string() + ": it belongs to user " +
                                        std::to_string(testing::other_uid) + ", not to you (user 0): remove it");
  EXPECT_EQ(read_file(), std::vector<uint8_t>(32, 0x5A));
}

TEST_F(SecretTest, OsRandomFillsLongBuffers) {
  std::vector<uint8_t> a(1000), b(1000);
  ASSERT_TRUE(os_random(a));
  ASSERT_TRUE(os_random(b));
  EXPECT_NE(a, b);
  // Bytes 900 to 999 are checked apart: a fill that stopped early would leave the vector's initial
  // zeros there, while the two buffers could still differ near the front.
  EXPECT_NE(std::vector<uint8_t>(a.begin() + 900, a.end()), std::vector<uint8_t>(100, 0));
}

}  // namespace
}  // namespace tavolet
