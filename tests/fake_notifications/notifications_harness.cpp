/*
 * Starts the fake service as a child process and reads its log file back as Shown entries. The log
 * is the only channel between the two, and it is read afresh on each call. Use a new directory per
 * instance, since the service appends to its log.
 */
#include "notifications_harness.hpp"

#include <filesystem>
#include <stdexcept>

namespace tavolet::fake {
namespace {

std::string unescaped(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Pairs are consumed together, so an escaped backslash followed by n stays a backslash and an
    // n. A lone final backslash is kept.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char next = text[++i];
    out += next == 't' ? '\t' : next == 'n' ? '\n' : next;
  }
  return out;
}

}  // namespace

FakeNotifications::FakeNotifications(const std::string& bus_address, const std::string& directory, bool silent)
    : log_path_(directory + "/notifications.tsv") {
  testing::ChildOptions options;
  options.program = FAKE_NOTIFICATIONS_BIN;
  options.args = {"--log", log_path_};
  if (silent) options.args.push_back("--silent");
  options.env["DBUS_SESSION_BUS_ADDRESS"] = bus_address;
  options.output_dir = directory + "/fake_notifications";
  daemon_.emplace(options);
  // The service writes this file after registering its methods; a Notify sent earlier could find
  // nobody there.
  if (!testing::eventually([&] { return std::filesystem::exists(log_path_ + ".ready"); }, std::chrono::seconds(20)))
    throw std::runtime_error("fake_notifications did not come up: " + daemon_->stderr_text());
}

std::vector<Shown> FakeNotifications::shown() const {
  std::vector<Shown> out;
  for (auto& f : testing::read_log_lines(log_path_, 6))
    out.push_back(Shown{std::stol(f[0]), unescaped(f[1]), std::stoul(f[2]), unescaped(f[3]), unescaped(f[4]),
                        std::stoul(f[5])});
  return out;
}

bool FakeNotifications::wait_until(const std::function<bool(const std::vector<Shown>&)>& predicate,
                                   std::chrono::milliseconds deadline) const {
  return testing::eventually([&] { return predicate(shown()); }, deadline);
}

}  // namespace tavolet::fake
