// devices.json without one element: the text rewrite over a table of files, and the
// file on disk replaced in one step, with its mode, or left alone on every failure.
#include "core/store/device_removal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/store/file_replace.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/run_to_end.hpp"
#include "tests/support/forked_client.hpp"
#include "tests/support/temp_home.hpp"

namespace tavolet {
namespace {

namespace fs = std::filesystem;

// The certificate is passed as JSON text, such as "[1]" for the single byte 1. Extra text goes in
// after the last field, so it must bring its own leading comma.
std::string record(const std::string& id, const std::string& der, const std::string& extra = "") {
  return R"({"device_id":")" + id + R"(","pc_name":"p","windows_public_key_jwk":"{}","qes_cert_der":)" + der +
         R"(,"paired_at":1)" + extra + "}";
}

const std::string a = record("a", "[1]");
// The note holds brackets, braces and a comma inside strings, so a search for the element's end
// that ignored quoting would cut in the wrong place. It is also a field the other records lack,
// and it must survive unchanged when another element is removed.
const std::string b = record("b", "[2]", R"(,"note":{"x":["],[", "}"]})");
const std::string c = record("c", "[]");
// Shares its device_id with b but not its certificate, which shows that the id alone does not
// select an element.
const std::string b_other_cert = record("b", "[9]");
// Each key repeats the id and the certificate bytes of the record with the same letter. The empty
// certificate of c is matched by an empty byte list.
const DeviceKey key_a{"a", {1}};
const DeviceKey key_b{"b", {2}};
const DeviceKey key_c{"c", {}};

TEST(TextWithout, DropsTheElementWithOneSeparatorAndKeepsEveryOtherByte) {
  struct Case {
    const char* what;
    std::string text;
    DeviceKey key;
    std::string expected;
  };
  // The expected texts follow one rule. A later element goes together with everything after the
  // end of the one before it, so in "middle, odd spacing" the space, comma and tab before b go and
  // the line break and comma after it stay. A first element goes up to the start of the next. An
  // only element takes the space after the bracket with it. Of two equal elements just the first
  // goes.
  const Case cases[] = {
      {"first of three", "[" + a + "," + b + "," + c + "]", key_a, "[" + b + "," + c + "]"},
      {"middle of three", "[" + a + "," + b + "," + c + "]", key_b, "[" + a + "," + c + "]"},
      {"last of three", "[" + a + "," + b + "," + c + "]", key_c, "[" + a + "," + b + "]"},
      {"only element", "[" + a + "]", key_a, "[]"},
      {"first, indented", "[\n  " + a + ",\n  " + b + ",\n  " + c + "\n]\n", key_a,
       "[\n  " + b + ",\n  " + c + "\n]\n"},
      {"middle, indented", "[\n  " + a + ",\n  " + b + ",\n  " + c + "\n]\n", key_b,
       "[\n  " + a + ",\n  " + c + "\n]\n"},
      {"last, indented", "[\n  " + a + ",\n  " + b + ",\n  " + c + "\n]\n", key_c,
       "[\n  " + a + ",\n  " + b + "\n]\n"},
      {"only, indented", "[\n  " + a + "\n]\n", key_a, "[\n]\n"},
      {"middle, odd spacing", " [" + a + " ,\t" + b + "\r\n," + c + " ] ", key_b, " [" + a + "\r\n," + c + " ] "},
      {"first, odd spacing", "\t[ " + a + " ,\r\n " + b + "]", key_a, "\t[ " + b + "]"},
      {"only, odd spacing", "[ \t" + c + " \n]", key_c, "[ \n]"},
      {"the first of two equal elements", "[" + b + "," + a + "," + b + "]", key_b, "[" + a + "," + b + "]"},
      {"same device_id, other certificate first", "[" + b_other_cert + "," + b + "]", key_b, "[" + b_other_cert + "]"},
  };
  for (const auto& t : cases) {
    // The result has two layers: the outer one fails on invalid text, and the inner one is empty
    // when no element matches. Only past both is there a new text to compare.
    auto out = text_without(t.text, t.key);
    ASSERT_TRUE(out) << t.what << ": " << out.error().message;
    ASSERT_TRUE(*out) << t.what << ": not found";
    EXPECT_EQ(**out, t.expected) << t.what;
  }
}

TEST(TextWithout, TellsNotFoundAndInvalidApart) {
  auto missing = text_without("[" + a + "," + c + "]", key_b);
  // Valid text without a match is a success holding nothing, not an error.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(*text_without("[" + b_other_cert + "]", key_b)) << "the certificate must match too";
  EXPECT_FALSE(*text_without("[]", key_a));

  struct Case {
    std::string text;
    std::string reason;
  };
  // All but the empty text contain the element asked for, and still fail: the whole text has to be
  // valid, also what follows the match. The index in "[1]" counts from zero and so means the
  // second element.
  const Case invalid[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF[" + a + "]", "begins with a byte-order mark"},
      {"[" + a + ",\n\xFF]", "invalid UTF-8 at line 2 column 1"},
      {"[" + a + "," + R"({"device_id":"b"})" + "]", "[1]: missing field `pc_name`"},
      {"[" + a + "]]", "trailing characters at line 1 column"},
  };
  for (const auto& t : invalid) {
    auto out = text_without(t.text, key_a);
    ASSERT_FALSE(out) << t.text;
    // Compared by its start, because some reasons end in a column that depends on the length of
    // the records.
    EXPECT_TRUE(out.error().message.starts_with(t.reason)) << out.error().message;
  }
}

class DeviceFileRemoval : public ::testing::Test {
 protected:
  testing::TempHome home;
  fs::path dir = home.path() / "data";
  fs::path file = dir / "devices.json";

  void SetUp() override { fs::create_directories(dir); }

  // The mode is set after writing because the umask narrows the mode of a new file, and truncating
  // an existing one leaves its mode as it was.
  void write(const std::string& text, mode_t mode = 0600) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
  }
  std::string text() const { return testing::read_file(file); }
  // Follows links, so for a link it describes the target. A failed stat is reported without
  // stopping the test and gives a zeroed result.
  struct stat info(const fs::path& path) const {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
  }
  // Sorted because a directory is listed in no fixed order. The names include dot files, and a dot
  // sorts before letters, so the lock file comes first in the expected lists.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(DeviceFileRemoval, ReplacesTheFileWithTheNewTextKeepingItsMode) {
  // The read-only mode has to come last: every round opens the file left by the one before for
  // writing, which a user other than root could not do with 0444.
  for (mode_t mode : {0600u, 0640u, 0444u}) {
    SCOPED_TRACE(mode);
    write("[\n" + a + ",\n" + b + "\n]", mode);
    // The old file still exists while its replacement is being made, so the two cannot share an
    // inode number. An equal number afterwards would mean that the file was rewritten in place.
    const ino_t old_inode = info(file).st_ino;
    ASSERT_TRUE(testing::run_to_end(remove_from_device_file(file, key_a)));
    EXPECT_EQ(text(), "[\n" + b + "\n]");
    EXPECT_EQ(info(file).st_mode & 07777, mode);
    EXPECT_NE(info(file).st_ino, old_inode) << "a new file renamed into place, not the old one rewritten";
    // The lock file stays after the change, so it belongs to the expected entries.
    EXPECT_EQ(entries(), (std::vector<std::string>{".devices.json.lock", "devices.json"})) << "no temporary file left";
  }
}

TEST_F(DeviceFileRemoval, ALinkStaysALinkAndItsTargetIsReplaced) {
  const fs::path elsewhere = home.path() / "real-devices.json";
  std::ofstream(elsewhere) << "[" + a + "," + b + "]";
  // A rename onto the link's own name would put a plain file in its place and leave the target
  // unchanged. The checks below look at both ends.
  fs::create_symlink(elsewhere, file);
  ASSERT_TRUE(testing::run_to_end(remove_from_device_file(file, key_b)));
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(testing::read_file(elsewhere), "[" + a + "]");
}

TEST_F(DeviceFileRemoval, NothingIsWrittenWhenTheFileOrElementIsMissingOrTheFileInvalid) {
  struct Case {
    const char* what;
    std::optional<std::string> content;  // nothing: no file
    std::string message;
  };
  // All cases ask for b, which none of the contents hold. The last one lacks its closing bracket,
  // and it is reported as invalid rather than as not found.
  const Case cases[] = {
      {"no file", std::nullopt, "devices.json not found: " + file.string() + " does not exist"},
      {"no such element", "[" + a + "]", "not found in devices.json: no element has this device_id and certificate"},
      {"invalid file", "[" + a + "", "devices.json is not valid: EOF while parsing a list at line 1 column"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    // Removing a file that is not there is no error, so this also works in the first round.
    fs::remove(file);
    if (t.content) write(*t.content);
    auto removed = testing::run_to_end(remove_from_device_file(file, key_b));
    ASSERT_FALSE(removed);
    EXPECT_TRUE(removed.error().message.starts_with(t.message)) << removed.error().message;
    EXPECT_EQ(fs::exists(file), t.content.has_value());
    if (t.content) {
      EXPECT_EQ(text(), *t.content);
    }
    // The lock file is there even when devices.json is not, as the lock is taken before the file
    // is looked at.
    const std::vector<std::string> left = t.content ? std::vector<std::string>{".devices.json.lock", "devices.json"}
                                                    : std::vector<std::string>{".devices.json.lock"};
    EXPECT_EQ(entries(), left);
  }
}

TEST_F(DeviceFileRemoval, ReadOnlyDirectoryFailsWithTheSystemsReasonAndChangesNothing) {
  const std::string content = "[" + a + "," + b + "]";
  write(content);
  ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
  // Gives the outcome as text, so that the direct call and the one made as another user can be
  // compared with the same message.
  auto attempt = [&] {
    auto removed = testing::run_to_end(remove_from_device_file(file, key_a));
    return removed ? std::string("removed") : removed.error().message;
  };
  std::string outcome;
  if (::geteuid() == 0) {
    // Modes do not bind root: the attempt is made as another user owning the file.
    ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);
    // The other user is made the owner of both, so the refusal comes from the directory's mode
    // 0555, which lacks write permission even for its owner, and not from belonging to someone
    // else.
    ASSERT_EQ(::chown(dir.c_str(), testing::other_uid, testing::other_uid), 0);
    ASSERT_EQ(::chown(file.c_str(), testing::other_uid, testing::other_uid), 0);
    outcome = testing::as_user(testing::other_uid, attempt);
  } else {
    outcome = attempt();
  }
  // Not even the lock file can be made there.
  EXPECT_EQ(outcome, "cannot change devices.json: cannot use the lock file " + (dir / ".devices.json.lock").string() +
                         ": Permission denied");
  EXPECT_EQ(text(), content);
  // No lock file in the list: creating one needs write permission on the directory, so the change
  // stops before anything is made.
  EXPECT_EQ(entries(), std::vector<std::string>{"devices.json"});
}

TEST_F(DeviceFileRemoval, FailedRenameLeavesNoTemporaryFile) {
  // A file cannot be renamed over a directory, whoever tries, so this makes the last step fail for
  // root as well.
  fs::create_directories(file / "occupied");  // a non-empty directory where the file should go
  auto replaced = replace_file(file, "[]", 0600);
  ASSERT_FALSE(replaced);
  EXPECT_TRUE(replaced.error().message.starts_with("cannot replace " + file.string() + ": ")) << replaced.error().message;
  // replace_file is called directly and takes no lock, so unlike in the tests above no lock file
  // is expected. A leftover temporary file would show up here.
  EXPECT_EQ(entries(), std::vector<std::string>{"devices.json"});
  EXPECT_TRUE(fs::is_directory(file));
}

}  // namespace
}  // namespace tavolet
