// Changes of devices.json from several processes take turns on a lock file of their
// own: one that holds the lock keeps every other change out until it lets go, two
// processes adding and removing phones at the same moment lose none of each other's
// changes, a change waiting for the lock holds no thread of the runtime, and nothing
// but the user's own lock file (no lock of the directory, no link, no other user's
// file) can make a change wait.
#include "core/store/device_file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/store/device_addition.hpp"
#include "core/store/device_file.hpp"
#include "core/store/device_removal.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/forked_client.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/run_to_end.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_server.hpp"

namespace tavolet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ForkedClient;
using testing::run_to_end;

PairedDevice phone(const std::string& id) { return PairedDevice{id, "desk", "{}", {48, 1}, 1, std::nullopt}; }

std::set<std::string> ids_in(const fs::path& file) {
  auto devices = parse_device_file(testing::read_file(file));
  std::set<std::string> ids;
  if (devices)
    for (const auto& d : *devices) ids.insert(d.device_id);
  return ids;
}

std::string outcome(const Result<Addition>& added) { return added ? std::string("added") : added.error().message; }

// A child process that starts once the test closes its end of the pipe.
struct StartSignal {
  int fds[2] = {-1, -1};
  StartSignal() {
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  }
  ~StartSignal() { give(); }
  // In a child: blocks until the test gives the signal.
  void wait() const {
    ::close(fds[1]);
    char c;
    while (::read(fds[0], &c, 1) > 0) {
    }
  }
  void give() {
    for (int& fd : fds)
      if (fd >= 0) ::close(std::exchange(fd, -1));
  }
};

// A process that holds an exclusive flock of `path` (opened with `flags`) until told,
// reporting "held" once it does or why it cannot.
std::unique_ptr<ForkedClient> holding(const fs::path& path, int flags, std::optional<uid_t> uid = std::nullopt) {
  return std::make_unique<ForkedClient>(uid, [path, flags](const auto& report, const auto& until_told) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return report(std::string("cannot open: ") + std::strerror(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return report(std::string("cannot lock: ") + std::strerror(errno));
    report("held");
    until_told();
  });
}

class DeviceFileLockTest : public ::testing::Test {
 protected:
  testing::TempHome home;
  fs::path dir = home.path() / "data";
  fs::path file = dir / "devices.json";
  fs::path lock_file = dir / ".devices.json.lock";
  void SetUp() override { ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0); }
};

TEST_F(DeviceFileLockTest, AnotherProcessWaitsUntilTheHolderLetsGo) {
  StartSignal start;
  // Forked before the test locks: the child shares none of the test's descriptors.
  ForkedClient other(std::nullopt, [&](const auto& report, const auto& until_told) {
    start.wait();
    auto first = run_to_end(lock_device_file(file, 0ms));
    report(first ? std::string("locked") : first.error().message);
    report(outcome(run_to_end(add_to_device_file(file, phone("while-held")))));
    until_told();
    auto second = run_to_end(lock_device_file(file, 0ms));
    report(second ? std::string("locked") : second.error().message);
  });
  std::optional<Result<DeviceFileLock>> held;
  held.emplace(run_to_end(lock_device_file(file)));
  ASSERT_TRUE(*held) << (*held).error().message;
  start.give();

  EXPECT_EQ(other.next_line(), "another program has been changing it for 0 s");
  // The addition gives up after its limit with the reason, and the file stays as it was.
  EXPECT_EQ(other.next_line(), "Cannot use devices.json: another program has been changing it for 5 s");
  EXPECT_FALSE(fs::exists(file));

  held.reset();
  EXPECT_TRUE(other.finish());
  EXPECT_EQ(other.next_line(), "locked");
}

TEST_F(DeviceFileLockTest, TwoProcessesChangingTheFileAtOnceLoseNothing) {
  constexpr int each = 25;
  std::set<std::string> expected;
  for (int i = 0; i < each; ++i) {
    ASSERT_TRUE(run_to_end(add_to_device_file(file, phone("old-" + std::to_string(i)))));
  }

  StartSignal start;  // both at once
  ForkedClient adder(std::nullopt, [&](const auto& report, const auto&) {
    start.wait();
    for (int i = 0; i < each; ++i)
      if (!run_to_end(add_to_device_file(file, phone("a-" + std::to_string(i))))) return report("failed");
    report("done");
  });
  ForkedClient remover(std::nullopt, [&](const auto& report, const auto&) {
    start.wait();
    for (int i = 0; i < each; ++i) {
      if (!run_to_end(add_to_device_file(file, phone("b-" + std::to_string(i))))) return report("failed");
      if (!run_to_end(remove_from_device_file(file, DeviceKey{"old-" + std::to_string(i), {48, 1}})))
        return report("failed");
    }
    report("done");
  });
  start.give();
  EXPECT_EQ(adder.next_line(), "done");
  EXPECT_EQ(remover.next_line(), "done");

  for (int i = 0; i < each; ++i) {
    expected.insert("a-" + std::to_string(i));
    expected.insert("b-" + std::to_string(i));
  }
  EXPECT_EQ(ids_in(file), expected);
}

// While other processes keep the lock, the changes waiting for it leave the runtime's
// two workers free: the API answers info requests meanwhile, and the changes go
// through once the holder lets go.
TEST_F(DeviceFileLockTest, WaitingChangesLeaveTheRuntimeFreeToAnswerRequests) {
  auto holder = holding(lock_file, O_RDWR | O_CREAT);
  ASSERT_EQ(holder->next_line(), "held");
  testing::TestServer server(testing::make_state());
  ASSERT_EQ(server.runtime().threads(), 2u);

  std::vector<std::future<Result<Addition>>> waiting;
  for (int i = 0; i < 4; ++i)
    waiting.push_back(boost::asio::co_spawn(server.runtime().executor(),
                                            add_to_device_file(file, phone("p-" + std::to_string(i))),
                                            boost::asio::use_future));
  for (int request = 0; request < 3; ++request) {
    auto reply = testing::round_trip(server.port(), testing::make_request("GET", "/csc/v2/info", server.port()));
    ASSERT_TRUE(reply) << "no reply while the changes wait";
    EXPECT_EQ(reply->status, 200);
  }
  for (auto& change : waiting)
    EXPECT_EQ(change.wait_for(0s), std::future_status::timeout) << "a change went through while the lock was held";

  EXPECT_TRUE(holder->finish());
  for (auto& change : waiting) EXPECT_EQ(outcome(change.get()), "added");
  EXPECT_EQ(ids_in(file), (std::set<std::string>{"p-0", "p-1", "p-2", "p-3"}));
}

// The lock is the lock file's, made for the user alone; a lock of the directory (all
// that anyone who may open it could take) makes nothing wait.
TEST_F(DeviceFileLockTest, TheLockIsAFileOfTheUsersOwnNotTheDirectory) {
  auto directory_holder = holding(dir, O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(directory_holder->next_line(), "held");
  EXPECT_EQ(outcome(run_to_end(add_to_device_file(file, phone("a")))), "added");
  EXPECT_EQ(ids_in(file), std::set<std::string>{"a"});

  struct stat status {};
  ASSERT_EQ(::lstat(lock_file.c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(status.st_uid, ::geteuid());

  // A lock file others could open is narrowed to the user before it is used.
  ASSERT_EQ(::chmod(lock_file.c_str(), 0666), 0);
  EXPECT_EQ(outcome(run_to_end(add_to_device_file(file, phone("b")))), "added");
  ASSERT_EQ(::lstat(lock_file.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
}

// What stands at the lock file's name, if not a file of the user's, is never used,
// followed or waited on: the change fails at once with the reason, changing nothing.
TEST_F(DeviceFileLockTest, ALinkOrAnythingButAFileAtTheLockIsRefused) {
  const fs::path elsewhere = home.path() / "elsewhere";
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string reason;
  };
  const Case cases[] = {
      {"a link to a missing file", [&] { fs::create_symlink(elsewhere, lock_file); }, "it is a symbolic link"},
      {"a link to a file",
       [&] {
         std::ofstream(elsewhere) << "theirs";
         fs::create_symlink(elsewhere, lock_file);
       },
       "it is a symbolic link"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lock_file.c_str(), 0600), 0); }, "it is not a regular file"},
      {"a directory", [&] { fs::create_directory(lock_file); }, "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(lock_file);
    fs::remove(elsewhere);
    c.make();
    const bool target_existed = fs::exists(elsewhere);
    EXPECT_EQ(outcome(run_to_end(add_to_device_file(file, phone("a")))),
              "Cannot use devices.json: cannot use the lock file " + lock_file.string() + ": " + c.reason);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(fs::exists(elsewhere), target_existed) << "nothing made through the link";
    if (target_existed) {
      EXPECT_EQ(testing::read_file(elsewhere), "theirs");
    }
  }
}

class DeviceFileLockAsRoot : public DeviceFileLockTest {};

// Another account can neither hold the lock nor, by locking the directory, make a
// change wait: the data directory is the user's alone (0700), and even a directory
// others may enter leaves them no way to the lock file (0600).
TEST_F(DeviceFileLockAsRoot, AnotherAccountCannotBlockAChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);
  ASSERT_EQ(outcome(run_to_end(add_to_device_file(file, phone("a")))), "added");

  auto shut_out = holding(lock_file, O_RDONLY, testing::other_uid);
  EXPECT_EQ(shut_out->next_line(), "cannot open: Permission denied") << "the data directory is 0700";

  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  auto lock_file_holder = holding(lock_file, O_RDONLY, testing::other_uid);
  EXPECT_EQ(lock_file_holder->next_line(), "cannot open: Permission denied") << "the lock file is 0600";
  auto directory_holder = holding(dir, O_RDONLY | O_DIRECTORY, testing::other_uid);
  ASSERT_EQ(directory_holder->next_line(), "held");
  EXPECT_EQ(outcome(run_to_end(add_to_device_file(file, phone("b")))), "added");
  EXPECT_TRUE(run_to_end(remove_from_device_file(file, DeviceKey{"a", {48, 1}})));
  EXPECT_EQ(ids_in(file), std::set<std::string>{"b"});

  // A lock file that another user put there is theirs to hold: refused, not used.
  fs::remove(lock_file);
  std::ofstream(lock_file).flush();
  ASSERT_EQ(::chown(lock_file.c_str(), testing::other_uid, testing::other_uid), 0);
  EXPECT_EQ(outcome(run_to_end(add_to_device_file(file, phone("c")))),
            "Cannot use devices.json: cannot use the lock file " + lock_file.string() + ": it belongs to user " +
                std::to_string(testing::other_uid));
}

}  // namespace
}  // namespace tavolet
