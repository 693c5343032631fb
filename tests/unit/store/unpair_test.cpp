// Unpairing on the runtime: the file first, then the store reads it again under its
// mutex; a file that cannot be changed leaves the store as it was.
#include "core/store/unpair.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/util/runtime.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_home.hpp"

namespace tavolet {
namespace {

namespace fs = std::filesystem;

// The records share the certificate [7], so the id decides which one a key picks.
std::string record(const std::string& id) {
  return R"({"device_id":")" + id + R"(","pc_name":"p","windows_public_key_jwk":"{}","qes_cert_der":[7],"paired_at":0})";
}

class Unpair : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file has to be complete before the store is made, because DeviceStore reads it on
    // construction. The temporary stream closes at the end of this statement, which flushes it.
    std::ofstream(file) << "[" + record("a") + "," + record("b") + "]";
    store = std::make_shared<AsyncMutex<DeviceStore>>(file);
    auto created = Runtime::create(2);
    ASSERT_TRUE(created);
    runtime = std::make_unique<Runtime>(std::move(*created));
  }

  std::string ids() {
    // try_lock gives an optional guard: the first star opens the optional, the second reaches the
    // store behind the guard. Tests call this after block_on has returned, when unpair has
    // finished with the mutex.
    auto guard = store->try_lock();
    std::string out;
    for (const auto& d : (**guard).devices()) out += d.device_id;
    return out;
  }

  testing::TempHome home;
  fs::path file = home.path() / "devices.json";
  std::shared_ptr<AsyncMutex<DeviceStore>> store;
  // Declared last and so destroyed first, before the store and the directory.
  std::unique_ptr<Runtime> runtime;
};

TEST_F(Unpair, RemovesThePhoneFromTheFileAndThenFromTheStore) {
  auto result = runtime->block_on(unpair(store, DeviceKey{"a", {7}}));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(testing::read_file(file), "[" + record("b") + "]");
  EXPECT_EQ(ids(), "b");
}

TEST_F(Unpair, TheStoreThenListsTheFileAsItIsWithOtherChangesMadeMeanwhile) {
  // Another program added a phone since the store last read the file.
  std::ofstream(file, std::ios::trunc) << "[" + record("a") + "," + record("b") + "," + record("c") + "]";
  auto result = runtime->block_on(unpair(store, DeviceKey{"b", {7}}));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(testing::read_file(file), "[" + record("a") + "," + record("c") + "]");
  // The store did not know c before, so "ac" comes from reading the file; dropping b from the old
  // list "ab" would give just "a".
  EXPECT_EQ(ids(), "ac");
}

TEST_F(Unpair, AFileThatCannotBeChangedLeavesTheStoreAlone) {
  fs::remove(file);
  auto gone = runtime->block_on(unpair(store, DeviceKey{"a", {7}}));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message.starts_with("devices.json not found")) << gone.error().message;
  EXPECT_EQ(ids(), "ab");

  // The file now lists b alone while the store still holds "ab", so the last check would fail if a
  // refused unpairing made the store read the file again.
  std::ofstream(file) << "[" + record("b") + "]";
  auto missing = runtime->block_on(unpair(store, DeviceKey{"a", {7}}));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("not found in devices.json")) << missing.error().message;
  EXPECT_EQ(ids(), "ab");
}

}  // namespace
}  // namespace tavolet
