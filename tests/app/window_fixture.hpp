#pragma once
// The real program's test build (tests/app/desktop_test_hooks.cpp) driven as a user
// would: started with a private home and a command file, what its window shows read
// back after the next frame, clicks and keys sent to it. Its API binds 127.0.0.1:9001.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_home.hpp"

namespace tavolet {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildOptions;
using testing::ChildProcess;
using testing::EnvChanges;
using testing::eventually;

constexpr uint16_t port = 9001;

inline std::string string_of(const json::Value* value) { return value ? value->string : "<absent>"; }

// What the window shows, as the test build reports it. A member the reply lacks (no
// reply at all, after a failure already reported) reads as null.
struct Shown {
  json::Value state;

  std::size_t count() const { return static_cast<std::size_t>(at(state, "count").number); }
  bool empty_message() const { return at(state, "empty_message").boolean; }
  std::vector<std::string> names() const { return column("name"); }
  std::vector<std::string> details() const { return column("detail"); }
  const json::Value* row(std::size_t i) const { return &at(state, "rows").array.at(i); }
  bool has_dialog() const { return at(state, "dialog").kind == json::Value::Kind::object; }
  std::string dialog(std::string_view member) const { return string_of(at(state, "dialog").find(member)); }
  std::vector<std::string> dialog_buttons() const {
    std::vector<std::string> out;
    for (const auto& button : at(at(state, "dialog"), "buttons").array) out.push_back(button.string);
    return out;
  }

 private:
  static const json::Value& at(const json::Value& object, std::string_view member) {
    static const json::Value absent;
    const json::Value* found = object.find(member);
    return found ? *found : absent;
  }

 private:
  std::vector<std::string> column(std::string_view member) const {
    std::vector<std::string> out;
    for (const auto& row : at(state, "rows").array) out.push_back(string_of(row.find(member)));
    return out;
  }
};

class PairedDevicesWindow : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(testing::wait_for_port(port, 0ms)) << "127.0.0.1:9001 is already taken"; }

  void TearDown() override {
    if (desktop_ && desktop_->running()) {
      std::ofstream(close_file()).put('\n');
      if (!desktop_->wait_for_exit(30s)) desktop_->kill();
    }
  }

  fs::path data_dir() const { return home_.data_dir(); }
  fs::path devices_file() const { return data_dir() / "devices.json"; }
  fs::path close_file() const { return home_.path() / "close-now"; }
  fs::path command_file() const { return home_.path() / "commands"; }

  void write_devices(const std::string& text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(data_dir());
    std::ofstream(devices_file(), std::ios::binary | std::ios::trunc) << text;
    fs::permissions(devices_file(), mode);
  }

  // As Remove and a new pairing do: a complete file renamed over the old one.
  void replace_devices(const std::string& text) {
    const fs::path fresh = data_dir() / ".devices.json.new";
    std::ofstream(fresh, std::ios::binary | std::ios::trunc) << text;
    fs::rename(fresh, devices_file());
  }

  std::string devices_text() const { return testing::read_file(devices_file()); }

  // The test build with a command file, in Tokyo's time zone (UTC+9, no daylight
  // saving), the default log filter, optionally as another user.
  void start(std::optional<uid_t> uid = std::nullopt) {
    std::ofstream(command_file(), std::ios::trunc).flush();
    ChildOptions options;
    options.program = TAVOLET_DESKTOP_HOOKED_BIN;
    options.env = testing::service_environment(home_.path());
    options.env["QT_QPA_PLATFORM"] = "offscreen";
    options.env["TZ"] = "JST-9";
    options.env["TAVOLET_TEST_CLOSE_FILE"] = close_file().string();
    options.env["TAVOLET_TEST_COMMAND_FILE"] = command_file().string();
    for (const auto& [name, value] : extra_env_) options.env[name] = value;
    options.output_dir = home_.path() / "run";
    options.uid = uid;
    options.gid = uid;
    desktop_ = std::make_unique<ChildProcess>(options);
    ASSERT_TRUE(eventually([&] { return desktop_->stderr_text().contains("test-hook: window shown") || !desktop_->running(); }, 60s) &&
                desktop_->stderr_text().contains("test-hook: window shown"))
        << exit_description() << desktop_->stderr_text();
    ASSERT_TRUE(testing::wait_for_listening(port, *desktop_, 60s)) << desktop_->stderr_text();
  }

  std::string exit_description() {
    if (desktop_->running()) return "still running without a window; stderr:\n";
    auto exit = desktop_->wait_for_exit(0ms);
    return (exit->exited ? "exited with status " : "ended by signal ") + std::to_string(exit->code) + "; stderr:\n";
  }

  // Runs one command in the window and returns its reply.
  json::Value command(const std::string& line) {
    const std::string id = std::to_string(++commands_sent_);
    std::ofstream(command_file(), std::ios::app) << id << ' ' << line << '\n';
    const std::string prefix = "test-hook: reply " + id + " ";
    std::string reply;
    bool answered = eventually(
        [&] {
          // Whole lines only: a long reply may still be on its way.
          const std::string text = desktop_->stderr_text();
          for (const auto& out : testing::non_empty_lines(text.substr(0, text.rfind('\n') + 1)))
            if (out.starts_with(prefix)) {
              reply = out.substr(prefix.size());
              return true;
            }
          return !desktop_->running();
        },
        60s);
    EXPECT_TRUE(answered && !reply.empty()) << "no reply to " << line << "\n" << desktop_->stderr_text();
    auto parsed = json::parse_value(reply);
    EXPECT_TRUE(parsed) << reply;
    if (!parsed) return {};
    EXPECT_EQ(parsed->find("error"), nullptr) << line << ": " << reply;
    return *parsed;
  }

  Shown shown() { return Shown{command("state")}; }

  // Polls the window until `condition` holds for what it shows; the last state either way.
  Shown shown_once(const std::function<bool(const Shown&)>& condition) {
    Shown last;
    eventually([&] { return condition(last = shown()); }, 30s);
    return last;
  }

  // The program ends with status 0 when its window is closed.
  void close_window() {
    std::ofstream(close_file()).put('\n');
    auto exit = desktop_->wait_for_exit(60s);
    ASSERT_TRUE(exit) << "still running after the window was closed";
    EXPECT_TRUE(exit->success()) << "status " << exit->code << "\n" << desktop_->stderr_text();
  }

  testing::TempHome home_;
  testing::EnvChanges extra_env_;  // on top of the above, for a fixture of its own
  std::unique_ptr<ChildProcess> desktop_;
  int commands_sent_ = 0;
};


}  // namespace tavolet
