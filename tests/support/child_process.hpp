#pragma once
// Runs a program as a child process for integration tests: a chosen environment,
// stdout and stderr captured to files, waiting with deadlines, and the child's whole
// process group killed and reaped when the handle goes away.
//
//   ChildOptions options{.program = TAVOLET_SERVICE_BIN, .output_dir = home.path()};
//   options.env = service_environment(home.path());
//   ChildProcess service(options);
//   ASSERT_TRUE(wait_for_listening(9001, service));
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavolet::testing {

using namespace std::chrono_literals;

// Environment changes on top of the test process's own environment:
// a value sets the variable, std::nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// HOME set to `home`, XDG_DATA_HOME and SPDLOG_LEVEL removed, NO_COLOR=1.
EnvChanges service_environment(const std::filesystem::path& home);

struct ChildOptions {
  std::string program{};
  std::vector<std::string> args{};
  EnvChanges env{};
  // stdout.log and stderr.log are written here (created if missing).
  std::filesystem::path output_dir{};
  // Run under this user and group id (the test must run as root).
  std::optional<uid_t> uid{};
  std::optional<gid_t> gid{};
};

struct ExitStatus {
  bool exited = false;  // false: ended by a signal
  int code = 0;         // exit code, or the signal number
  bool success() const { return exited && code == 0; }
};

class ChildProcess {
 public:
  // Starts the program; throws std::runtime_error when it cannot be started.
  explicit ChildProcess(const ChildOptions& options);
  ~ChildProcess();  // kill()
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The exit status once the child has ended, or nothing when it still runs at the deadline.
  std::optional<ExitStatus> wait_for_exit(std::chrono::milliseconds deadline = 30s);
  // True while the child has not ended (reaps it when it has).
  bool running();
  // SIGKILL to the child's process group, then reap. Safe to call more than once.
  void kill();

  std::string stdout_text() const;
  std::string stderr_text() const;
  const std::filesystem::path& stdout_path() const { return stdout_path_; }
  const std::filesystem::path& stderr_path() const { return stderr_path_; }

 private:
  bool reap(int options);

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  std::filesystem::path stdout_path_;
  std::filesystem::path stderr_path_;
};

// True once 127.0.0.1:port accepts a TCP connection before the deadline.
bool wait_for_port(uint16_t port, std::chrono::milliseconds deadline = 30s);
// As wait_for_port, but gives up as soon as `child` has ended.
bool wait_for_listening(uint16_t port, ChildProcess& child, std::chrono::milliseconds deadline = 30s);

// Polls `condition` every few milliseconds until it holds or the deadline passes.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds deadline = 30s);

std::string read_file(const std::filesystem::path& path);

// The non-empty lines of a child's captured output.
std::vector<std::string> non_empty_lines(const std::string& text);

// The complete lines of a tab-separated log that a child process appends to, each
// split into its fields; a line with another number of fields (one still being
// written) is left out.
std::vector<std::vector<std::string>> read_log_lines(const std::filesystem::path& path, std::size_t fields);

}  // namespace tavolet::testing

#include <thread>

template <class Condition>
bool tavolet::testing::eventually(Condition condition, std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
}
