/*
 * Starts a program with fork and execve, its output going to two files, and follows it until
 * waitpid has collected it. Status checks and kill() go through reap(), which stores the exit
 * status once so that later calls answer from status_. The waiting functions poll with
 * eventually(), and the port checks make real loopback connections. Small readers turn captured
 * output and logs into strings and lines.
 */
#include "tests/support/child_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tavolet::testing {

EnvChanges service_environment(const std::filesystem::path& home) {
  return {{"HOME", home.string()}, {"XDG_DATA_HOME", std::nullopt}, {"SPDLOG_LEVEL", std::nullopt}, {"NO_COLOR", "1"}};
}

namespace {

// Inherited variables named in `changes` are dropped first, then those with a value are appended,
// so a changed name appears once: with {A: "1", B: nullopt}, inherited A and B both vanish and A=1
// is added.
std::vector<std::string> build_environment(const EnvChanges& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    std::string name(entry.substr(0, entry.find('=')));
    if (!changes.contains(name)) env.emplace_back(entry);
  }
  for (const auto& [name, value] : changes)
    if (value) env.push_back(name + "=" + *value);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ChildProcess::ChildProcess(const ChildOptions& options) {
  std::filesystem::create_directories(options.output_dir);
  stdout_path_ = options.output_dir / "stdout.log";
  stderr_path_ = options.output_dir / "stderr.log";

  // Everything the child needs is prepared before fork: only async-signal-safe calls after it.
  std::vector<std::string> argv_strings{options.program};
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_strings = build_environment(options.env);
  std::vector<char*> argv = pointers(argv_strings);
  std::vector<char*> envp = pointers(env_strings);

  // O_CLOEXEC closes these descriptors at execve, while the copies dup2 makes on 0, 1 and 2 lack
  // the flag and stay open. O_TRUNC makes a second child with the same output_dir start the logs
  // afresh.
  int out = ::open(stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || err < 0 || null_in < 0) throw std::runtime_error("cannot open the child's output files");

  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::dup2(null_in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // Groups are set before the user, because after setuid to an ordinary user the process may no
    // longer change them. A refusal reaches the test as exit code 126, not as an exception.
    if (options.gid && ::setgid(*options.gid) != 0) ::_exit(126);
    if (options.uid && (::setgroups(0, nullptr), ::setuid(*options.uid) != 0)) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // Saved now because the close calls may overwrite errno.
  int fork_errno = errno;
  ::close(out);
  ::close(err);
  ::close(null_in);
  if (pid_ < 0) throw std::runtime_error(std::string("fork failed: ") + std::strerror(fork_errno));
  // Also from the parent, so that kill() reaches the group even before the child ran setpgid.
  ::setpgid(pid_, pid_);
}

ChildProcess::~ChildProcess() { kill(); }

// waitpid hands out a child's status once, hence the early return. With WNOHANG a running child
// gives 0, which is not pid_ and so means false; with options 0 the call blocks until the child
// ends.
bool ChildProcess::reap(int options) {
  if (status_) return true;
  if (pid_ <= 0) return false;
  int raw = 0;
  pid_t r;
  do r = ::waitpid(pid_, &raw, options);
  while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  if (WIFEXITED(raw))
    status_ = ExitStatus{true, WEXITSTATUS(raw)};
  else if (WIFSIGNALED(raw))
    status_ = ExitStatus{false, WTERMSIG(raw)};
  return status_.has_value();
}

bool ChildProcess::running() { return pid_ > 0 && !reap(WNOHANG); }

std::optional<ExitStatus> ChildProcess::wait_for_exit(std::chrono::milliseconds deadline) {
  // The result is not needed: running() fills status_ through reap() once the child has ended, and
  // until then status_ is empty.
  eventually([&] { return !running(); }, deadline);
  return status_;
}

void ChildProcess::kill() {
  // pid_ is -1 after the first call, and kill(-1) would signal nearly every process the test may
  // signal.
  if (pid_ <= 0) return;
  if (!status_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    reap(0);
  } else {
    ::kill(-pid_, SIGKILL);  // anything the child left behind in its group
  }
  pid_ = -1;
}

std::vector<std::vector<std::string>> read_log_lines(const std::filesystem::path& path, std::size_t fields) {
  std::vector<std::vector<std::string>> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> split;
    std::stringstream ss(line);
    std::string field;
    while (std::getline(ss, field, '\t')) split.push_back(field);
    if (split.size() == fields) lines.push_back(std::move(split));
  }
  return lines;
}

std::vector<std::string> non_empty_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string ChildProcess::stdout_text() const { return read_file(stdout_path_); }
std::string ChildProcess::stderr_text() const { return read_file(stderr_path_); }

namespace {

bool port_accepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool wait_for_port(uint16_t port, std::chrono::milliseconds deadline) {
  return eventually([&] { return port_accepts(port); }, deadline);
}

bool wait_for_listening(uint16_t port, ChildProcess& child, std::chrono::milliseconds deadline) {
  bool accepted = false;
  eventually(
      [&] {
        accepted = port_accepts(port);
        return accepted || !child.running();
      },
      deadline);
  // The child is checked again because another process may be answering on the port while this
  // child has already ended, for example after failing to bind.
  return accepted && child.running();
}

}  // namespace tavolet::testing
