// Changes of devices.json from several processes take turns: one that holds the lock
// keeps every other process's change out until it lets go, and two processes adding
// and removing phones at the same moment lose none of each other's changes.
#include "core/store/device_file_lock.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/store/device_addition.hpp"
#include "core/store/device_file.hpp"
#include "core/store/device_removal.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/forked_client.hpp"
#include "tests/support/temp_home.hpp"

namespace tavolet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ForkedClient;

PairedDevice phone(const std::string& id) { return PairedDevice{id, "desk", "{}", {48, 1}, 1, std::nullopt}; }

std::set<std::string> ids_in(const fs::path& file) {
  auto devices = parse_device_file(testing::read_file(file));
  std::set<std::string> ids;
  if (devices)
    for (const auto& d : *devices) ids.insert(d.device_id);
  return ids;
}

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

TEST(DeviceFileLock, AnotherProcessWaitsUntilTheHolderLetsGo) {
  testing::TempHome home;
  const fs::path file = home.path() / "devices.json";
  StartSignal start;
  // Forked before the test locks: the child shares none of the test's descriptors.
  ForkedClient other(std::nullopt, [&](const auto& report, const auto& until_told) {
    start.wait();
    auto first = lock_device_file(file, 0ms);
    report(first ? std::string("locked") : first.error().message);
    auto addition = add_to_device_file(file, phone("while-held"));
    report(addition ? std::string("added") : addition.error().message);
    until_told();
    auto second = lock_device_file(file, 0ms);
    report(second ? std::string("locked") : second.error().message);
  });
  std::optional<Result<DeviceFileLock>> held;
  held.emplace(lock_device_file(file));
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

TEST(DeviceFileLock, TwoProcessesChangingTheFileAtOnceLoseNothing) {
  testing::TempHome home;
  const fs::path file = home.path() / "devices.json";
  constexpr int each = 25;
  std::set<std::string> expected;
  for (int i = 0; i < each; ++i) {
    ASSERT_TRUE(add_to_device_file(file, phone("old-" + std::to_string(i))));
  }

  StartSignal start;  // both at once
  ForkedClient adder(std::nullopt, [&](const auto& report, const auto&) {
    start.wait();
    for (int i = 0; i < each; ++i)
      if (!add_to_device_file(file, phone("a-" + std::to_string(i)))) return report("failed");
    report("done");
  });
  ForkedClient remover(std::nullopt, [&](const auto& report, const auto&) {
    start.wait();
    for (int i = 0; i < each; ++i) {
      if (!add_to_device_file(file, phone("b-" + std::to_string(i)))) return report("failed");
      if (!remove_from_device_file(file, DeviceKey{"old-" + std::to_string(i), {48, 1}})) return report("failed");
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

}  // namespace
}  // namespace tavolet
