// Why a store is empty: the reason kept (and logged once) for a file that exists but
// cannot be used; nothing for a missing or valid file. Taking the file again, what
// observers see, and forgetting one record.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/store/device_file.hpp"
#include "core/store/device_store.hpp"
#include "tests/support/forked_client.hpp"
#include "tests/support/temp_home.hpp"

namespace tavolet {
namespace {

namespace fs = std::filesystem;

// der is pasted in as raw JSON, so a caller can pass [1] for a proper byte list or a quoted string
// to give the member the wrong type.
std::string record(const std::string& id, const std::string& der) {
  return R"({"device_id":")" + id + R"(","pc_name":"p","windows_public_key_jwk":"{}","qes_cert_der":)" + der +
         R"(,"paired_at":0})";
}

class LoadProblem : public ::testing::Test {
 protected:
  testing::TempHome home;
  fs::path file = home.path() / "devices.json";

  void write(const std::string& content) { std::ofstream(file, std::ios::binary | std::ios::trunc) << content; }
};

TEST_F(LoadProblem, NamesTheReasonOnlyForAFileThatExistsButCannotBeUsed) {
  struct Case {
    const char* what;
    // Runs inside the loop, after the path has been cleared, so that a case sets up its own file
    // there.
    std::function<void()> arrange;
    std::optional<std::string> problem;  // a prefix of it
  };
  const Case cases[] = {
      {"missing", [] {}, std::nullopt},
      {"empty array", [&] { write("[]"); }, std::nullopt},
      {"valid", [&] { write("[" + record("a", "[1]") + "]"); }, std::nullopt},
      {"empty file", [&] { write(""); }, "EOF while parsing a value at line 1 column 0"},
      {"byte-order mark", [&] { write("\xEF\xBB\xBF[]"); }, "begins with a byte-order mark"},
      {"invalid UTF-8", [&] { write("[\"\n\xC0\xAF\"]"); }, "invalid UTF-8 at line 2 column 1"},
      {"wrong member type", [&] { write("[" + record("a", "\"MAMCAQA=\"") + "]"); },
       "[0].qes_cert_der: invalid type: string \"MAMCAQA=\", expected a sequence at line 1 column"},
      {"a directory", [&] { fs::create_directory(file); }, "Is a directory"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "not a regular file"},
      {"missing parent directory", [&] { file = home.path() / "nowhere" / "devices.json"; }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An earlier case may have left a regular file, a directory or a FIFO; remove_all clears these
    // and accepts a path that does not exist.
    fs::remove_all(file);
    c.arrange();
    DeviceStore store(file);
    EXPECT_TRUE(store.devices().empty() || !c.problem);
    // Fatal, because the prefix check below dereferences the stored reason.
    ASSERT_EQ(store.load_problem().has_value(), c.problem.has_value()) << store.load_problem().value_or("");
    if (c.problem) {
      EXPECT_TRUE(store.load_problem()->starts_with(*c.problem)) << *store.load_problem();
    }
  }
}

TEST_F(LoadProblem, UnreadableFileGivesTheSystemsReason) {
  write("[]");
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);
  // The text "none" stands for no problem, so an unexpected successful load shows up as a plain
  // mismatch.
  auto problem = [&] { return DeviceStore(file).load_problem().value_or("none"); };
  if (::geteuid() == 0) {
    // Modes do not bind root: the store is loaded as another user.
    ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);
    // With the directory at 0755 the other user can reach the file, so it is the file's mode 0
    // that refuses it.
    EXPECT_EQ(testing::as_user(testing::other_uid, problem), "Permission denied");
  } else {
    EXPECT_EQ(problem(), "Permission denied");
  }
}

// The steps run in order on one store and build on the state the previous step left. A failed load
// sets the reason but leaves the list and the observer alone; a later success clears the reason,
// and the observer is called when the list differs from the one held.
TEST_F(LoadProblem, TakingTheFileAgainKeepsTheLastUsableListAndObserversSeeEachChangeOnce) {
  write("[" + record("a", "[1]") + "]");
  DeviceStore store(file);
  std::vector<std::string> seen;  // what the observer was told, one entry per call
  // Registered after the constructor has read the file, so the first list, "a", does not appear in
  // seen.
  store.on_change([&](const std::vector<PairedDevice>& devices) {
    std::string ids;
    for (const auto& d : devices) ids += d.device_id;
    seen.push_back(ids);
  });
  auto listed = [&] {
    std::string ids;
    for (const auto& d : store.devices()) ids += d.device_id;
    return ids;
  };
  auto device = [](std::string id) { return PairedDevice{std::move(id), "p", "{}", {1}, 0, std::nullopt}; };
  struct Step {
    const char* what;
    Result<std::vector<PairedDevice>> loaded;
    std::string listed;
    std::optional<std::string> problem;
    // The whole history up to this step, not just what the step added: after the unusable and the
    // unchanged load it is still the single "ab".
    std::vector<std::string> seen;
  };
  const Step steps[] = {
      {"a phone added", std::vector{device("a"), device("b")}, "ab", std::nullopt, {"ab"}},
      {"unusable", fail("trailing comma at line 3 column 1"), "ab", "trailing comma at line 3 column 1", {"ab"}},
      {"usable again, unchanged", std::vector{device("a"), device("b")}, "ab", std::nullopt, {"ab"}},
      {"missing (empty)", std::vector<PairedDevice>{}, "", std::nullopt, {"ab", ""}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    store.take(step.loaded);
    EXPECT_EQ(listed(), step.listed);
    EXPECT_EQ(store.load_problem(), step.problem);
    EXPECT_EQ(seen, step.seen);
  }
  // Forgetting a record counts as a change as well: taking the file adds "c" to the history, and
  // dropping its sole record adds an empty entry.
  write("[" + record("c", "[3]") + "]");
  store.take(load_device_file(file));
  EXPECT_TRUE(store.forget(DeviceKey{"c", {3}}));
  EXPECT_EQ(seen, (std::vector<std::string>{"ab", "", "c", ""}));
}

TEST_F(LoadProblem, ForgetDropsTheFirstMatchingRecordOnly) {
  write("[" + record("a", "[1]") + "," + record("b", "[2]") + "," + record("a", "[1]") + "," + record("a", "[3]") + "]");
  DeviceStore store(file);
  auto listed = [&] {
    std::string out;
    // Shows the id and the first certificate byte, such as a1, to tell records with the same id
    // apart; at(0) would throw for an empty certificate.
    for (const auto& d : store.devices()) out += d.device_id + std::to_string(d.qes_cert_der.at(0)) + " ";
    return out;
  };
  ASSERT_EQ(listed(), "a1 b2 a1 a3 ");
  // Two records match this key; the one at the front goes and its twin behind b2 stays.
  EXPECT_TRUE(store.forget(DeviceKey{"a", {1}}));
  EXPECT_EQ(listed(), "b2 a1 a3 ");
  EXPECT_FALSE(store.forget(DeviceKey{"b", {3}})) << "the certificate must match too";
  // The certificate byte 2 belongs to b, so a match on the certificate alone is not enough either.
  EXPECT_FALSE(store.forget(DeviceKey{"c", {2}}));
  EXPECT_EQ(listed(), "b2 a1 a3 ");
  // The search goes past a record with the same id but another certificate: a1 stays and a3 goes.
  EXPECT_TRUE(store.forget(DeviceKey{"a", {3}}));
  EXPECT_EQ(listed(), "b2 a1 ");
}

}  // namespace
}  // namespace tavolet
