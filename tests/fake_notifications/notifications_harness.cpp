#include "notifications_harness.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tavolet::fake {
namespace {

std::string unescaped(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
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
  if (!testing::eventually([&] { return std::filesystem::exists(log_path_ + ".ready"); }, std::chrono::seconds(20)))
    throw std::runtime_error("fake_notifications did not come up: " + daemon_->stderr_text());
}

std::vector<Shown> FakeNotifications::shown() const {
  std::vector<Shown> out;
  std::ifstream in(log_path_);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream ss(line);
    std::string field;
    while (std::getline(ss, field, '\t')) fields.push_back(field);
    if (fields.size() != 6) continue;  // a line still being written
    out.push_back(Shown{std::stol(fields[0]), unescaped(fields[1]), std::stoul(fields[2]), unescaped(fields[3]),
                        unescaped(fields[4]), std::stoul(fields[5])});
  }
  return out;
}

bool FakeNotifications::wait_until(const std::function<bool(const std::vector<Shown>&)>& predicate,
                                   std::chrono::milliseconds deadline) const {
  return testing::eventually([&] { return predicate(shown()); }, deadline);
}

}  // namespace tavolet::fake
