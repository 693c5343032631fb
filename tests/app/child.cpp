/*
 * Runs a program for the tests with its output in two files, and learns of its end from waitpid.
 * The constructor prepares environment, files and arguments, then forks; running(),
 * wait_for_exit() and the destructor all go through reap(), which collects the exit status once
 * and keeps it in exit_. The port checks stand apart: each opens a socket, tries it once and
 * closes it.
 */
#include "child.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace tavolet::apptest {
namespace {

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

Child::Child(const std::string& program, const EnvChanges& env, const std::filesystem::path& output_dir)
    : out_(output_dir / "stdout.log"), err_(output_dir / "stderr.log") {
  std::filesystem::create_directories(output_dir);
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry; ++entry) {
    std::string text = *entry;
    auto eq = text.find('=');
    // Split at the first '=', so "A=b=c" becomes the name A with the value "b=c".
    if (eq != std::string::npos) variables[text.substr(0, eq)] = text.substr(eq + 1);
  }
  for (const auto& [name, value] : env) {
    if (value) variables[name] = *value;
    else variables.erase(name);
  }
  // envp points into these strings, so all are stored before the first pointer is taken: a growing
  // vector may move them.
  std::vector<std::string> texts;
  for (const auto& [name, value] : variables) texts.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& text : texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::string program_copy = program;
  char* argv[] = {program_copy.data(), nullptr};

  int out_fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err_fd = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out_fd < 0 || err_fd < 0 || null_fd < 0) throw std::runtime_error("cannot open the child's output files");
  pid_ = ::fork();
  // Parent and child both call setpgid, so the group exists whichever runs first. A failed execve
  // shows up as exit status 127.
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::dup2(null_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  ::close(out_fd);
  ::close(err_fd);
  ::close(null_fd);
  if (pid_ < 0) throw std::runtime_error("cannot fork");
  ::setpgid(pid_, pid_);
}

Child::~Child() {
  // Asked first so that a pid already reaped, which the system may have given to another process,
  // gets no signal.
  if (running()) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    reap(0);
  }
}

bool Child::reap(int options) {
  if (exit_) return true;
  int status = 0;
  pid_t done = ::waitpid(pid_, &status, options);
  // With WNOHANG waitpid returns 0 while the child still runs; with options 0 it blocks until the
  // child ends.
  if (done != pid_) return false;
  Exit result;
  result.exited = WIFEXITED(status);
  result.code = result.exited ? WEXITSTATUS(status) : WTERMSIG(status);
  result.core_dumped = WIFSIGNALED(status) && WCOREDUMP(status);
  exit_ = result;
  return true;
}

bool Child::running() { return !reap(WNOHANG); }

std::optional<Exit> Child::wait_for_exit(std::chrono::milliseconds deadline) {
  if (!eventually([&] { return !running(); }, deadline)) return std::nullopt;
  return exit_;
}

std::string Child::out() const { return read_all(out_); }
std::string Child::err() const { return read_all(err_); }

bool accepts_connections(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto address = loopback(port);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

bool can_bind(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  auto address = loopback(port);
  // listen() is part of the check: on Linux, two sockets with address reuse can both bind a port
  // as long as neither listens.
  bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return bound;
}

}  // namespace tavolet::apptest
