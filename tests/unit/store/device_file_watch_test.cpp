// Following devices.json while a program runs: every way the file changes reaches the
// store, an unusable file keeps the list and says why once, a writer's file is read
// when it is closed, a burst gives few readings, and the watch ends when the
// directory goes away.
#include "core/store/device_file_watch.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "core/util/runtime.hpp"
#include "tests/fake_bluez/log_capture.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_home.hpp"

namespace tavolet {
namespace {

namespace fs = std::filesystem;
using Ids = std::vector<std::string>;

// The id goes in unescaped, so it must hold no quote or backslash. Two records differ only in
// their device_id.
std::string record(const std::string& id) {
  return R"({"device_id":")" + id + R"(","pc_name":"p","windows_public_key_jwk":"{}","qes_cert_der":[7],"paired_at":0})";
}

// The text is one character long only before the first record, which therefore gets a bare newline
// while later ones get a comma first. No ids at all give "[\n]\n", still a valid empty array.
std::string list_of(const Ids& ids) {
  std::string text = "[";
  for (const auto& id : ids) text += (text.size() > 1 ? ",\n" : "\n") + record(id);
  return text + "\n]\n";
}

// One write call must take the whole text. A failed ASSERT here returns from this helper alone,
// and the calling test runs on.
void write_all(int fd, std::string_view text) {
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// A store loaded from <dir>/devices.json and followed on a runtime of its own, with
// the store's log lines captured.
class Followed {
 public:
  // The file is written before the watch opens, so making it is not a change to follow, and the
  // watch opens before the store is built, so no gap is left between loading and following.
  // Failures are thrown because gtest's fatal assertions cannot be used in a constructor.
  explicit Followed(const Ids& initial = {"a"}) {
    fs::create_directories(dir);
    write_in_place(list_of(initial));
    auto created = Runtime::create(2);
    if (!created) throw std::runtime_error(created.error().message);
    runtime = std::make_unique<Runtime>(std::move(*created));
    auto watch = DeviceFileWatch::open(runtime->executor(), file);
    if (!watch) throw std::runtime_error(watch.error().message);
    store = std::make_shared<AsyncMutex<DeviceStore>>(file);
    // The handler runs when the following ends, by returning or by an exception, and sets the flag
    // either way. It holds its own copy of the shared pointer, so it does not reach back into this
    // object.
    boost::asio::co_spawn(runtime->executor(), follow_device_file(std::move(*watch), store),
                          [ended = ended](std::exception_ptr) { *ended = true; });
  }
  // The runtime is shut down while every member still exists. Members then go in reverse order of
  // declaration, so the directory is deleted after the runtime and the log capture goes last.
  ~Followed() { runtime->shutdown(); }

  // Keeps the same inode and truncates it first. The stream is a temporary, closed at the end of
  // the statement, so the writer's close has happened before this returns.
  void write_in_place(const std::string& text) const {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  }
  // As Remove and a new pairing do: a complete file renamed over the old one.
  void replace(const std::string& text) const {
    // The new file is written and closed before the rename, and lies in the same directory, so the
    // rename stays within one file system and swaps the name in one step.
    std::ofstream(dir / ".devices.json.new", std::ios::binary | std::ios::trunc) << text;
    fs::rename(dir / ".devices.json.new", file);
  }

  // Takes the store's lock on the runtime while the test thread waits, so it must not be called
  // while the test itself holds the guard from try_lock. The store is passed as a parameter, not
  // captured, because a coroutine keeps its parameters in its frame but not the closure's
  // captures.
  Ids ids() {
    return runtime->block_on([](std::shared_ptr<AsyncMutex<DeviceStore>> s) -> boost::asio::awaitable<Ids> {
      auto guard = co_await s->lock();
      Ids out;
      for (const auto& device : guard->devices()) out.push_back(device.device_id);
      co_return out;
    }(store));
  }
  std::optional<std::string> load_problem() {
    return runtime->block_on([](std::shared_ptr<AsyncMutex<DeviceStore>> s) -> boost::asio::awaitable<std::optional<std::string>> {
      auto guard = co_await s->lock();
      co_return guard->load_problem();
    }(store));
  }
  // Waits until the store lists exactly these.
  ::testing::AssertionResult lists(const Ids& expected) {
    // Keeps the list of the latest poll, so that a failure shows the very value that was compared
    // and not a later one.
    Ids last;
    if (testing::eventually([&] { return (last = ids()) == expected; })) return ::testing::AssertionSuccess();
    std::string shown;
    for (const auto& id : last) shown += id + " ";
    return ::testing::AssertionFailure() << "the store lists [ " << shown << "]";
  }

  // Counts by the start of the line, whatever follows it. Tests that need an exact number take the
  // count beforehand and compare the difference.
  int reloads() const {
    auto infos = log.messages("store", spdlog::level::info);
    return static_cast<int>(std::count_if(infos.begin(), infos.end(), [](const std::string& m) {
      return m.starts_with("Reloaded devices.json: ");
    }));
  }
  std::vector<std::string> at_level(spdlog::level::level_enum level) const {
    std::vector<std::string> out;
    for (const auto& line : log.lines())
      if (line.component == "store" && line.level == level) out.push_back(line.message);
    return out;
  }
  bool logged(const std::string& message) const { return log.count("store", spdlog::level::debug, message) > 0; }

  // The order of these members matters: the log capture comes first so that it outlives the
  // runtime, and dir and file are each computed from the member above.
  fake::LogCapture log{{"store"}};
  testing::TempHome home;
  fs::path dir = home.path() / "data";
  fs::path file = dir / "devices.json";
  std::unique_ptr<Runtime> runtime;
  std::shared_ptr<AsyncMutex<DeviceStore>> store;
  // Atomic because a runtime thread sets it while the test thread polls it.
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};

TEST(DeviceFileWatch, EveryWayTheFileChangesReachesTheStore) {
  Followed f;
  ASSERT_TRUE(f.lists({"a"}));
  const fs::path other = f.dir / "other.json";
  struct Step {
    const char* what;
    std::function<void()> change;
    Ids listed;
  };
  // Each step starts from what the one before left. Copying and hard linking need the name to be
  // free, so they follow the deletion and the move. Neighbouring steps list different ids,
  // otherwise lists() could pass on the old list before the change was read.
  const Step steps[] = {
      {"replaced in one step", [&] { f.replace(list_of({"a", "b"})); }, {"a", "b"}},
      {"written in place", [&] { f.write_in_place(list_of({"c"})); }, {"c"}},
      {"deleted", [&] { fs::remove(f.file); }, {}},
      {"copied to a new file", [&] {
         std::ofstream(other) << list_of({"d"});
         fs::copy_file(other, f.file);
       }, {"d"}},
      {"moved away", [&] { fs::rename(f.file, f.dir / "devices.json.old"); }, {}},
      {"made a hard link of a complete file", [&] {
         std::ofstream(other, std::ios::trunc) << list_of({"e", "f"});
         // A hard link gives the name a complete file with no writer left to close it, so a watch
         // waiting only for a close would miss it.
         fs::create_hard_link(other, f.file);
       }, {"e", "f"}},
      {"made a symbolic link", [&] {
         std::ofstream(f.dir / "linked.json") << list_of({"g"});
         fs::remove(f.file);
         // The target is relative, so it is resolved from the link's own directory. The old name
         // has to be removed first, as creating a link does not replace a file.
         fs::create_symlink("linked.json", f.file);
       }, {"g"}},
      {"emptied to an empty array", [&] { f.replace("[]"); }, {}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    EXPECT_TRUE(f.lists(step.listed));
    // A missing file counts as an empty list, not as a problem, so this holds after the deletion
    // and the move too.
    EXPECT_FALSE(f.load_problem());
  }
  EXPECT_EQ(f.at_level(spdlog::level::err), std::vector<std::string>{});
  // A lower bound, since one step may be read twice: the symbolic link step removes the file and
  // then makes the link.
  EXPECT_GE(f.reloads(), static_cast<int>(std::size(steps)));
  EXPECT_FALSE(*f.ended);
}

TEST(DeviceFileWatch, UnusableFileKeepsTheListAndSaysWhyOnceAsAtStart) {
  Followed f({"a", "b"});
  struct Case {
    const char* what;
    std::function<void()> spoil;
    std::string reason;  // a prefix of it
  };
  // Each case spoils the file in another way. In the UTF-8 one the bad byte is the third: after
  // the bracket and the quote comes C3, which needs a continuation byte, but 28 is a plain
  // parenthesis.
  const Case cases[] = {
      {"a byte-order mark, replaced", [&] { f.replace("\xEF\xBB\xBF" + list_of({"x"})); },
       "begins with a byte-order mark"},
      {"cut short, written in place", [&] { f.write_in_place("[" + record("x")); }, "EOF while parsing a list"},
      {"not UTF-8, replaced", [&] { f.replace("[\"\xC3\x28\"]"); }, "invalid UTF-8 at line 1 column 3"},
      {"a FIFO renamed into place", [&] {
         // Made under another name and renamed, so the FIFO appears at the watched name in one
         // step.
         ASSERT_EQ(::mkfifo((f.dir / "fifo").c_str(), 0600), 0);
         fs::rename(f.dir / "fifo", f.file);
       }, "not a regular file"},
  };
  Ids listed = {"a", "b"};
  std::size_t errors = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.spoil();
    // The error line is awaited before the list is checked. Checked earlier, the old list would be
    // there simply because nothing had been read yet.
    ASSERT_TRUE(testing::eventually([&] { return f.at_level(spdlog::level::err).size() > errors; }));
    ++errors;
    EXPECT_TRUE(f.at_level(spdlog::level::err).back().starts_with("Cannot use devices.json: " + c.reason))
        << f.at_level(spdlog::level::err).back();
    EXPECT_EQ(f.ids(), listed) << "the last usable list stays";
    EXPECT_TRUE(f.load_problem().value_or("").starts_with(c.reason));

    // Adds "1", then "2" and so on, so the repaired file differs from the list that was kept and
    // lists() passes only once it has really been read.
    listed.push_back(std::to_string(errors));
    f.replace(list_of(listed));
    EXPECT_TRUE(f.lists(listed));
    EXPECT_FALSE(f.load_problem());
    EXPECT_EQ(f.at_level(spdlog::level::err).size(), errors) << "one line per unusable file";
  }
}

TEST(DeviceFileWatch, AWritersNewFileIsReadWhenItIsClosedNeverHalfWritten) {
  Followed f;
  fs::remove(f.file);
  ASSERT_TRUE(f.lists({}));
  const int before = f.reloads();
  const std::string text = list_of({"new-1", "new-2"});

  int fd = ::open(f.file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Half of the text is not valid JSON, so reading it too early would leave an error line.
  write_all(fd, text.substr(0, text.size() / 2));
  // Once the watch has seen the half-written file, by its own word or by reading it.
  ASSERT_TRUE(testing::eventually([&] {
    // The last two conditions end the wait as soon as the file is read too early. The checks below
    // then fail on the count or the error line.
    return f.logged("devices.json created: read once its writer closes it") || f.reloads() > before ||
           !f.at_level(spdlog::level::err).empty();
  }));
  write_all(fd, text.substr(text.size() / 2));
  ASSERT_EQ(::close(fd), 0);
  EXPECT_TRUE(f.lists({"new-1", "new-2"}));
  // Exactly one reading more, made after the close.
  EXPECT_EQ(f.reloads(), before + 1);
  EXPECT_EQ(f.at_level(spdlog::level::err), std::vector<std::string>{});

  // Written in place in two parts: only its closing is a change.
  fd = ::open(f.file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string again = list_of({"in-place"});
  write_all(fd, again.substr(0, again.size() / 2));
  write_all(fd, again.substr(again.size() / 2));
  ASSERT_EQ(::close(fd), 0);
  EXPECT_TRUE(f.lists({"in-place"}));
  // The truncation, the two writes and the close add one reading together.
  EXPECT_EQ(f.reloads(), before + 2);

  // An editor's save: the old file moved to a backup and a new one written, while the
  // store is busy with a request. The move is read only after the writer has begun.
  {
    // With the guard held the store cannot take a new list, so the rename and the half-written
    // file are both in place before the watch can finish with the move. The guard goes at the end
    // of this block.
    auto busy = f.store->try_lock();
    ASSERT_TRUE(busy);
    fs::rename(f.file, f.dir / "devices.json~");
    fd = ::open(f.file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    write_all(fd, text.substr(0, text.size() / 2));
  }
  ASSERT_TRUE(testing::eventually([&] {
    // The first message came from the new file at the start of this test. The writing in place
    // created nothing and added none, so the second belongs to this save.
    return f.log.count("store", spdlog::level::debug, "devices.json created: read once its writer closes it") == 2 ||
           !f.at_level(spdlog::level::err).empty();
  }));
  write_all(fd, text.substr(text.size() / 2));
  ASSERT_EQ(::close(fd), 0);
  EXPECT_TRUE(f.lists({"new-1", "new-2"}));
  EXPECT_EQ(f.at_level(spdlog::level::err), std::vector<std::string>{});
}

TEST(DeviceFileWatch, ABurstOfChangesGivesFewReadingsAndTheLastList) {
  Followed f;
  ASSERT_TRUE(f.lists({"a"}));
  const int before = f.reloads();
  {
    // The store stays busy for the whole burst: what waits meanwhile is read as one.
    auto busy = f.store->try_lock();
    ASSERT_TRUE(busy);
    for (int i = 0; i < 200; ++i) {
      // Odd numbers rename and even ones write in place, so the last change, number 199, is a
      // rename that leaves a single phone.
      if (i % 2) f.replace(list_of({"phone-" + std::to_string(i)}));
      else f.write_in_place(list_of({"phone-" + std::to_string(i), "x"}));
    }
  }
  // Checked only after the guard is gone, because lists() needs the store's lock itself.
  EXPECT_TRUE(f.lists({"phone-199"}));
  // One reading may already be waiting at the lock while the burst goes on, and one more takes in
  // the rest.
  EXPECT_LE(f.reloads() - before, 2);
  EXPECT_EQ(f.at_level(spdlog::level::err), std::vector<std::string>{});
}

TEST(DeviceFileWatch, DirectoryGoneEndsTheWatchWithAWarning) {
  struct Case {
    const char* how;
    std::function<void(Followed&)> remove;
  };
  const Case cases[] = {
      {"removed", [](Followed& f) { fs::remove_all(f.dir); }},
      {"moved", [](Followed& f) { fs::rename(f.dir, f.home.path() / "elsewhere"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    // A fresh directory, watch and store for each case, as the one before lost its directory and
    // its watch has ended.
    Followed f({"a", "b"});
    c.remove(f);
    // Once the following has ended it writes no more lines and changes the list no more, so the
    // checks below see the final state.
    ASSERT_TRUE(testing::eventually([&] { return f.ended->load(); })) << "the watch still runs";
    // Comparing the whole list also proves that there is just one warning. The case's word serves
    // both as trace and as part of the expected text.
    EXPECT_EQ(f.at_level(spdlog::level::warn),
              std::vector<std::string>{"Stopped following devices.json: the data directory " + f.dir.string() + " was " +
                                       c.how + "; the next start follows it again"});
    EXPECT_EQ(f.ids(), Ids{}) << "the file is gone with its directory";
    EXPECT_EQ(f.at_level(spdlog::level::err), std::vector<std::string>{});
  }
}

// The directory is what has to exist, and the message names it rather than the file.
TEST(DeviceFileWatch, OpeningFailsWithTheReasonWhenTheDirectoryIsMissing) {
  testing::TempHome home;
  auto runtime = Runtime::create(2);
  ASSERT_TRUE(runtime);
  auto watch = DeviceFileWatch::open(runtime->executor(), home.path() / "missing" / "devices.json");
  ASSERT_FALSE(watch);
  EXPECT_EQ(watch.error().message,
            "cannot watch " + (home.path() / "missing").string() + ": No such file or directory");
}

}  // namespace
}  // namespace tavolet
