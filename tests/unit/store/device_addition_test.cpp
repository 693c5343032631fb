// devices.json with one more phone: the element as written, the text changed around it
// in every layout, and the file replaced in one step, created 0600, or left alone.
#include "core/store/device_addition.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/store/device_file.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/run_to_end.hpp"
#include "tests/support/forked_client.hpp"
#include "tests/support/temp_home.hpp"

namespace tavolet {
namespace {

namespace fs = std::filesystem;

// Builds one compact array element with no last_unlock_at, which the parser accepts as absent. The
// id goes in unescaped, so it must need no JSON escaping. The extra text lands just before the
// closing brace and has to bring its own leading comma, as in ,"v":1.
std::string record(const std::string& id, const std::string& extra = "") {
  return R"({"device_id":")" + id + R"(","pc_name":"p","windows_public_key_jwk":"{}","qes_cert_der":[1],"paired_at":1)" +
         extra + "}";
}

// Its id matches record("new"), which is what makes a case replace instead of append. The quotes
// in the name and key force escaping, the ë is multi-byte UTF-8, and 0 and 255 are the ends of the
// byte range.
const PairedDevice phone{"new", "Zoë's \"desk\"", R"({"crv":"P-256"})", {48, 0, 255}, 1767225600, std::nullopt};
// Written out by hand, not produced by device_element, so the other tests compare against an
// independent text. It fixes that ë stays raw, quotes get a backslash, certificate bytes are
// decimal numbers and an unset last_unlock_at is written as null.
const std::string element =
    R"({"device_id":"new","pc_name":"Zoë's \"desk\"","windows_public_key_jwk":"{\"crv\":\"P-256\"}",)"
    R"("qes_cert_der":[48,0,255],"paired_at":1767225600,"last_unlock_at":null})";

TEST(DeviceElement, IsCompactInFieldOrderAndReadsBackAsTheRecord) {
  EXPECT_EQ(device_element(phone), element);
  PairedDevice unlocked = phone;
  unlocked.last_unlock_at = -5;
  unlocked.qes_cert_der.clear();
  // A raw tab is not allowed inside a JSON string, so reading it back succeeds only if it was
  // escaped. Which escape is used stays open, because only the end of the text is compared
  // literally.
  unlocked.device_id = "tab\there";
  const std::string text = device_element(unlocked);
  EXPECT_TRUE(text.ends_with(R"("qes_cert_der":[],"paired_at":1767225600,"last_unlock_at":-5})")) << text;
  // The parser takes a whole file, so the single element is wrapped in brackets to make it an
  // array.
  auto read = parse_device_file("[" + text + "]");
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].device_id, "tab\there");
  EXPECT_EQ((*read)[0].pc_name, unlocked.pc_name);
  EXPECT_EQ((*read)[0].windows_public_key_jwk, unlocked.windows_public_key_jwk);
  EXPECT_EQ((*read)[0].last_unlock_at, -5);
}

TEST(TextWith, AppendsInTheFilesOwnStyleOrReplacesInPlace) {
  // The note in b holds brackets and a comma inside a string, so a search for the end of the array
  // that ignores strings would stop too early. The v field in old appears in no replaced element,
  // which shows that the old element is dropped whole, not merged.
  const std::string a = record("a"), b = record("b", R"(,"note":{"x":["],["]})"), old = record("new", R"(,"v":1)");
  const std::string e = element;
  struct Case {
    const char* what;
    std::string text;
    std::string expected;
    Addition addition;
  };
  // With two or more elements, the text between the last two is repeated: "\n, " stays "\n, ".
  // With one, the whitespace after the opening bracket follows a new comma: "[\n    a\n  ]" gains
  // ",\n    " while the closing bracket keeps its two spaces. An empty array keeps its line break
  // on both sides of the element, but a lone space is dropped. When an id occurs twice, only the
  // first is replaced.
  const Case cases[] = {
      {"empty file", "", "[\n" + e + "\n]\n", Addition::appended},
      {"only whitespace", " \n\t\n", "[\n" + e + "\n]\n", Addition::appended},
      {"empty array", "[]", "[" + e + "]", Addition::appended},
      {"empty array with a space", " [ ] ", " [" + e + "] ", Addition::appended},
      {"empty array over lines", "[\n]\n", "[\n" + e + "\n]\n", Addition::appended},
      {"empty array, CRLF", "[\r\n]\r\n", "[\r\n" + e + "\r\n]\r\n", Addition::appended},
      {"compact, one", "[" + a + "]", "[" + a + "," + e + "]", Addition::appended},
      {"compact, two", "[" + a + "," + b + "]", "[" + a + "," + b + "," + e + "]", Addition::appended},
      {"one per line", "[\n" + a + ",\n" + b + "\n]\n", "[\n" + a + ",\n" + b + ",\n" + e + "\n]\n", Addition::appended},
      {"one per line, one", "[\n" + a + "\n]\n", "[\n" + a + ",\n" + e + "\n]\n", Addition::appended},
      {"indented", "[\n  " + a + ",\n  " + b + "\n]", "[\n  " + a + ",\n  " + b + ",\n  " + e + "\n]",
       Addition::appended},
      {"indented, one", "[\n    " + a + "\n  ]\n", "[\n    " + a + ",\n    " + e + "\n  ]\n", Addition::appended},
      {"CRLF", "[\r\n  " + a + ",\r\n  " + b + "\r\n]\r\n", "[\r\n  " + a + ",\r\n  " + b + ",\r\n  " + e + "\r\n]\r\n",
       Addition::appended},
      {"comma at the start of lines", "[ " + a + "\n, " + b + "\n]", "[ " + a + "\n, " + b + "\n, " + e + "\n]",
       Addition::appended},
      {"replaced, first", "[\n  " + old + ",\n  " + a + "\n]\n", "[\n  " + e + ",\n  " + a + "\n]\n", Addition::replaced},
      {"replaced, middle, odd spacing", "\t[ " + a + " ,\n" + old + "\r\n, " + b + " ]",
       "\t[ " + a + " ,\n" + e + "\r\n, " + b + " ]", Addition::replaced},
      {"replaced, the first of two", "[" + old + "," + old + "]", "[" + e + "," + old + "]", Addition::replaced},
  };
  for (const auto& t : cases) {
    auto out = text_with(t.text, phone);
    ASSERT_TRUE(out) << t.what << ": " << out.error().message;
    EXPECT_EQ(out->first, t.expected) << t.what;
    EXPECT_EQ(out->second, t.addition) << t.what;
    // Checks the expected texts too, since a wrong one could match equally wrong output. The last
    // case shows that the parser accepts a repeated id.
    EXPECT_TRUE(parse_device_file(out->first)) << t.what;
  }
}

TEST(TextWith, RefusesWhatIsNotADevicesFile) {
  struct Case {
    std::string text;
    std::string reason;
  };
  // Reasons are compared as prefixes, so the trailing comma case can leave out its column, which
  // depends on the length of the record. The last text is valid JSON and fails only as a record,
  // so its reason gives the element's index, counted from 0.
  const Case cases[] = {
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {"\xEF\xBB\xBF[]", "begins with a byte-order mark"},
      {"[" + record("a") + ",]", "trailing comma at line 1 column"},
      {"[\xFF]", "invalid UTF-8 at line 1 column 2"},
      {R"([{"device_id":"a"}])", "[0]: missing field `pc_name`"},
  };
  for (const auto& t : cases) {
    auto out = text_with(t.text, phone);
    ASSERT_FALSE(out) << t.text;
    EXPECT_TRUE(out.error().message.starts_with(t.reason)) << out.error().message;
  }
}

class DeviceFileAddition : public ::testing::Test {
 protected:
  // The paths below are built from this member, so the declaration order home, dir, file must
  // stay.
  testing::TempHome home;
  fs::path dir = home.path() / "data";
  fs::path file = dir / "devices.json";

  void SetUp() override { fs::create_directories(dir); }
  // The mode is set after writing because the umask limits the mode of a new file and truncating
  // an existing one leaves its mode alone. A failed assertion here returns from this helper only,
  // not from the test.
  void write(const std::string& text, mode_t mode) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
  }
  struct stat info(const fs::path& path) const {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
  }
  // The file and its lock file, which stays.
  const std::vector<std::string> with_lock = {".devices.json.lock", "devices.json"};
  // Directory order is unspecified, so the names are sorted to compare with with_lock, where the
  // dot sorts before the letters. Comparing the full list also catches a leftover temporary file.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(DeviceFileAddition, AMissingFileIsCreatedForItsOwnerOnly) {
  // With no mask in force, 0600 can only come from the code under test; a mask of 077 would hide a
  // file created as 0666. The old mask is restored before the first assertion, since the mask is
  // process-wide and a failed assertion leaves the test.
  const mode_t old_mask = ::umask(0);
  auto added = testing::run_to_end(add_to_device_file(file, phone));
  ::umask(old_mask);
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_EQ(*added, Addition::appended);
  EXPECT_EQ(testing::read_file(file), "[\n" + element + "\n]\n");
  EXPECT_EQ(info(file).st_mode & 07777, 0600u);
  EXPECT_EQ(entries(), with_lock);
}

TEST_F(DeviceFileAddition, AnExistingFileIsReplacedInOneStepKeepingItsMode) {
  // 0444 has to come last: an ordinary user could not reopen that file for writing in the next
  // round. The addition itself still works on it, because a rename needs write permission on the
  // directory, not on the file.
  for (mode_t mode : {0600u, 0644u, 0444u}) {
    SCOPED_TRACE(mode);
    write("[\n" + record("a") + "\n]\n", mode);
    // The old file still exists while its replacement is being created, so the two cannot share an
    // inode number and a changed number proves the replacement.
    const ino_t old_inode = info(file).st_ino;
    auto added = testing::run_to_end(add_to_device_file(file, phone));
    ASSERT_TRUE(added) << added.error().message;
    EXPECT_EQ(testing::read_file(file), "[\n" + record("a") + ",\n" + element + "\n]\n");
    EXPECT_EQ(info(file).st_mode & 07777, mode);
    EXPECT_NE(info(file).st_ino, old_inode) << "a new file renamed into place";
    EXPECT_EQ(entries(), with_lock);
  }
  // The file already ends with this phone from the last round, so a second addition must leave the
  // text as it is instead of adding a duplicate.
  auto again = testing::run_to_end(add_to_device_file(file, phone));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, Addition::replaced);
  EXPECT_EQ(testing::read_file(file), "[\n" + record("a") + ",\n" + element + "\n]\n");
}

TEST_F(DeviceFileAddition, ALinkStaysALinkAndItsTargetIsReplaced) {
  const fs::path elsewhere = home.path() / "real-devices.json";
  std::ofstream(elsewhere) << "[" + record("a") + "]";
  fs::create_symlink(elsewhere, file);
  ASSERT_TRUE(testing::run_to_end(add_to_device_file(file, phone)));
  // Renaming onto the link's own path would have put a regular file there and left the target with
  // its old text.
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(testing::read_file(elsewhere), "[" + record("a") + "," + element + "]");

  const fs::path dangling = dir / "dangling.json";
  // The target's parent directory does not exist either, so the file cannot simply be created
  // there.
  fs::create_symlink(home.path() / "nowhere" / "devices.json", dangling);
  auto added = testing::run_to_end(add_to_device_file(dangling, phone));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message, "Cannot use dangling.json: it is a symbolic link to " +
                                       (home.path() / "nowhere" / "devices.json").string() +
                                       ", which cannot be reached");
  EXPECT_TRUE(fs::is_symlink(dangling));
}

TEST_F(DeviceFileAddition, AnUnusableFileIsLeftAloneWithTheReason) {
  struct Case {
    const char* what;
    std::string content;
    std::string message;
  };
  const Case cases[] = {
      {"invalid", "[" + record("a") + ",]", "Cannot use devices.json: trailing comma at line 1 column"},
      {"a byte-order mark", "\xEF\xBB\xBF[]", "Cannot use devices.json: begins with a byte-order mark"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    write(t.content, 0640);
    auto added = testing::run_to_end(add_to_device_file(file, phone));
    ASSERT_FALSE(added);
    EXPECT_TRUE(added.error().message.starts_with(t.message)) << added.error().message;
    EXPECT_EQ(testing::read_file(file), t.content);
    EXPECT_EQ(entries(), with_lock);
  }
  fs::remove(file);
  fs::create_directory(file);
  auto added = testing::run_to_end(add_to_device_file(file, phone));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message, "Cannot use devices.json: Is a directory");
}

TEST_F(DeviceFileAddition, UnreadableFileOrReadOnlyDirectoryChangesNothing) {
  const std::string content = "[" + record("a") + "]";
  struct Case {
    const char* what;
    mode_t file_mode, dir_mode;
    std::string message;
  };
  // The order matters. The first case leaves the lock file behind, and the second needs it there,
  // because nothing can be created in a 0555 directory and entries() must still list it.
  const Case cases[] = {
      {"unreadable file", 0200, 0755, "Cannot use devices.json: Permission denied"},
      {"read-only directory", 0644, 0555,
       "Cannot use devices.json: cannot create a temporary file in " + dir.string() + ": Permission denied"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    write(content, t.file_mode);
    ASSERT_EQ(::chmod(dir.c_str(), t.dir_mode), 0);
    // Gives one string for either outcome, so both branches below compare alike; an unexpected
    // success yields "added", which matches neither message.
    auto attempt = [&] {
      auto added = testing::run_to_end(add_to_device_file(file, phone));
      return added ? std::string("added") : added.error().message;
    };
    std::string outcome;
    if (::geteuid() == 0) {
      // Modes do not bind root: the attempt is made as another user owning both.
      ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);
      // Ownership makes the owner bits of each mode apply. Under 0755 a user who does not own the
      // directory could not create the lock file in the first case.
      ASSERT_EQ(::chown(dir.c_str(), testing::other_uid, testing::other_uid), 0);
      ASSERT_EQ(::chown(file.c_str(), testing::other_uid, testing::other_uid), 0);
      outcome = testing::as_user(testing::other_uid, attempt);
    } else {
      outcome = attempt();
    }
    EXPECT_EQ(outcome, t.message);
    // Makes the 0200 file readable again for the content check. Changing a file's mode needs no
    // write permission on its directory, so this also works under 0555.
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    EXPECT_EQ(testing::read_file(file), content);
    EXPECT_EQ(entries(), with_lock);
  }
}

}  // namespace
}  // namespace tavolet
