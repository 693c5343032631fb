/*
 * Tests that loading a device list from disk is all or nothing: a well-formed JSON array yields
 * its records in file order, while a fault anywhere in it yields an empty store. The fixture gives
 * a test its own temporary home, write() puts raw bytes at the path, and ids_loaded() builds a
 * fresh store from them and reduces the records to their ids. Tests that need more than ids build
 * the store themselves. Loading is also checked for side effects on the file.
 */
#include "core/store/device_store.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_home.hpp"

namespace tavolet {
namespace {

namespace fs = std::filesystem;

// The key member is a JSON string whose text is itself JSON, so its inner quotes are escaped here
// and must come out with one level of escaping removed.
const std::string record_a =
    R"({"device_id":"phone-1","pc_name":"desk-1","windows_public_key_jwk":"{\"kty\":\"EC\"}","qes_cert_der":[48,3,2,1,0],"paired_at":1700000000,"last_unlock_at":1700000500})";
// Edge values in one valid record: no certificate bytes, a negative time and an explicit null for
// the optional time.
const std::string record_b =
    R"({"device_id":"phone-2","pc_name":"desk-1","windows_public_key_jwk":"{}","qes_cert_der":[],"paired_at":-5,"last_unlock_at":null})";

// File modes do not bind root: when running as root, the store is loaded in a
// child process that has become "nobody". Returns the number of records, -1 on trouble.
int devices_loaded_without_privileges(const fs::path& file) {
  if (::geteuid() != 0) return static_cast<int>(DeviceStore(file).devices().size());
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first, since after setuid has given up root the process may no longer change
    // its group. _exit ends the child without running the test program's exit handlers or flushing
    // inherited output buffers a second time. The count is capped at 254 because an exit status
    // holds 8 bits and 255 stands for trouble.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(255);
    ::_exit(static_cast<int>(std::min<size_t>(DeviceStore(file).devices().size(), 254)));
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
  return WEXITSTATUS(status);
}

class DeviceStoreFile : public ::testing::Test {
 protected:
  testing::TempHome home;
  // Built from home, so home must stay declared above it.
  fs::path file = home.path() / "devices.json";

  // Binary mode and an explicit size keep the bytes exactly as given; truncation removes what an
  // earlier case left.
  void write(std::string_view content) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }

  std::vector<std::string> ids_loaded() {
    DeviceStore store(file);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(store.path(), file);
    std::vector<std::string> ids;
    for (const auto& device : store.devices()) ids.push_back(device.device_id);
    return ids;
  }
};

TEST_F(DeviceStoreFile, ReadsEveryFieldOfValidRecords) {
  write(" [\n" + record_a + ",\r\n\t" + record_b + "\n] \n");
  DeviceStore store(file);
  ASSERT_EQ(store.devices().size(), 2u);
  const PairedDevice& a = store.devices()[0];
  EXPECT_EQ(a.device_id, "phone-1");
  EXPECT_EQ(a.pc_name, "desk-1");
  EXPECT_EQ(a.windows_public_key_jwk, R"({"kty":"EC"})");
  EXPECT_EQ(a.qes_cert_der, (std::vector<uint8_t>{48, 3, 2, 1, 0}));
  EXPECT_EQ(a.paired_at, 1700000000);
  EXPECT_EQ(a.last_unlock_at, 1700000500);
  const PairedDevice& b = store.devices()[1];
  EXPECT_EQ(b.device_id, "phone-2");
  EXPECT_TRUE(b.qes_cert_der.empty());
  EXPECT_EQ(b.paired_at, -5);
  EXPECT_EQ(b.last_unlock_at, std::nullopt);
}

TEST_F(DeviceStoreFile, AcceptsTheLenientFormsOfTheFormat) {
  struct Case {
    const char* what;
    std::string content;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"empty array", "[]", {}},
      {"last_unlock_at absent",
       R"([{"device_id":"a","pc_name":"p","windows_public_key_jwk":"{}","qes_cert_der":[1],"paired_at":0}])", {"a"}},
      {"members in another order, extra member dropped",
       R"([{"note":{"x":[1,2]},"paired_at":9223372036854775807,"qes_cert_der":[255],"windows_public_key_jwk":"k","pc_name":"p","device_id":"b"}])",
       {"b"}},
      {"escapes decoded", R"([{"device_id":"\u0063\n","pc_name":"p","windows_public_key_jwk":"","qes_cert_der":[],"paired_at":-9223372036854775808}])",
       {"c\n"}},
      {"duplicates kept in file order", "[" + record_b + "," + record_a + "," + record_b + "]",
       {"phone-2", "phone-1", "phone-2"}},
  };
  for (const auto& c : cases) {
    write(c.content);
    EXPECT_EQ(ids_loaded(), c.ids) << c.what;
  }
}

TEST_F(DeviceStoreFile, AnyFaultInTheFileGivesAnEmptyStore) {
  // Two good records ahead of a bad one show that records already parsed are dropped too, not
  // returned as a partial list.
  const std::string valid_prefix = "[" + record_a + "," + record_b + ",";
  struct Case {
    const char* what;
    std::string content;
  };
  // Limits are tested one step outside: 9223372036854775808 is one more than a signed 64-bit value
  // holds, and 256 and -1 lie just beyond a byte. The invalid UTF-8 goes in after 15 characters,
  // hence inside the device_id value, behind its first letter; 0xC3 asks for a continuation byte
  // and 0x28 is not one.
  const Case cases[] = {
      {"empty file", ""},
      {"whitespace only", " \n\t\r\n"},
      {"byte-order mark", "\xEF\xBB\xBF[" + record_a + "]"},
      {"invalid UTF-8 in a string", "[" + record_a.substr(0, 15) + "\xC3\x28" + record_a.substr(15) + "]"},
      {"not an array", record_a},
      {"array of non-objects", "[1,2]"},
      {"third record with a fractional paired_at", valid_prefix + R"({"device_id":"c","pc_name":"p","windows_public_key_jwk":"{}","qes_cert_der":[],"paired_at":1.5})" + "]"},
      {"paired_at with an exponent", valid_prefix + R"({"device_id":"c","pc_name":"p","windows_public_key_jwk":"{}","qes_cert_der":[],"paired_at":1e3})" + "]"},
      {"paired_at out of range", R"([{"device_id":"c","pc_name":"p","windows_public_key_jwk":"{}","qes_cert_der":[],"paired_at":9223372036854775808}])"},
      {"missing device_id", R"([{"pc_name":"p","windows_public_key_jwk":"{}","qes_cert_der":[],"paired_at":0}])"},
      {"qes_cert_der as a base64 string", R"([{"device_id":"c","pc_name":"p","windows_public_key_jwk":"{}","qes_cert_der":"MAMCAQA=","paired_at":0}])"},
      {"byte above 255", R"([{"device_id":"c","pc_name":"p","windows_public_key_jwk":"{}","qes_cert_der":[256],"paired_at":0}])"},
      {"negative byte", R"([{"device_id":"c","pc_name":"p","windows_public_key_jwk":"{}","qes_cert_der":[-1],"paired_at":0}])"},
      {"key as an object", R"([{"device_id":"c","pc_name":"p","windows_public_key_jwk":{},"qes_cert_der":[],"paired_at":0}])"},
      {"member repeated", R"([{"device_id":"c","device_id":"d","pc_name":"p","windows_public_key_jwk":"{}","qes_cert_der":[],"paired_at":0}])"},
      {"last_unlock_at as a string", R"([{"device_id":"c","pc_name":"p","windows_public_key_jwk":"{}","qes_cert_der":[],"paired_at":0,"last_unlock_at":"x"}])"},
      {"text after the array", "[" + record_a + "] []"},
      {"unterminated array", "[" + record_a},
  };
  for (const auto& c : cases) {
    write(c.content);
    EXPECT_EQ(ids_loaded(), std::vector<std::string>{}) << c.what;
  }
}

TEST_F(DeviceStoreFile, UnreadablePathsGiveAnEmptyStore) {
  EXPECT_EQ(ids_loaded(), std::vector<std::string>{}) << "missing";
  EXPECT_FALSE(fs::exists(file)) << "the store must not create the file";

  fs::create_directory(file);
  EXPECT_EQ(ids_loaded(), std::vector<std::string>{}) << "directory";
  // The path has to be free again, because mkfifo fails on an existing name.
  fs::remove(file);

  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits for a writer, and none comes here, so a plain
  // blocking open would hang the test.
  EXPECT_EQ(ids_loaded(), std::vector<std::string>{}) << "FIFO (must not block)";
  fs::remove(file);

  write("[" + record_a + "]");
  // The other user needs execute permission on the directory to reach the file. The first load,
  // which must give 1, proves that the path is reachable, so the later 0 can be put down to the
  // file's own mode.
  fs::permissions(home.path(), fs::perms::others_exec, fs::perm_options::add);
  EXPECT_EQ(devices_loaded_without_privileges(file), 1) << "readable";
  fs::permissions(file, fs::perms::none);
  EXPECT_EQ(devices_loaded_without_privileges(file), 0) << "no read permission";
}

TEST_F(DeviceStoreFile, LoadingNeverChangesTheFile) {
  for (const std::string& content : {"[" + record_a + "]", std::string("\xEF\xBB\xBF[]"), std::string("{bad")}) {
    write(content);
    // A time far in the past makes a rewrite visible: a fresh modification time would differ from
    // 1000000000 even if it fell in the same second as the test's own write.
    const timespec old_time[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old_time, 0), 0);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);

    DeviceStore store(file);

    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_size, before.st_size);
    // A replacement by rename could keep size and time but would bring another inode.
    EXPECT_EQ(after.st_ino, before.st_ino);
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
  }
}

}  // namespace
}  // namespace tavolet
