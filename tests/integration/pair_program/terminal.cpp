/*
 * Runs a program on the far side of a pseudo-terminal and gathers what it shows in raw_, which
 * grows only in read_some. Both waits are loops around read_some, so output is collected only
 * while a caller waits. An empty status_ means the child has not been reaped; this decides whether
 * the destructor must still kill it.
 */
#include "terminal.hpp"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace tavolet::testing {

Terminal::Terminal(const std::string& program, const std::map<std::string, std::optional<std::string>>& env) {
  winsize size{};
  size.ws_row = 50;
  size.ws_col = 100;
  // Returns in both processes: master_ is the parent's end, while the child has the terminal as
  // its standard streams. A failed exec therefore shows up as exit status 127 and not as an
  // exception here.
  pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
  if (pid_ < 0) throw std::runtime_error("forkpty failed");
  if (pid_ == 0) {
    for (const auto& [name, value] : env) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
}

Terminal::~Terminal() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) ::close(master_);
}

void Terminal::type(const std::string& keys) {
  std::size_t done = 0;
  while (done < keys.size()) {
    ssize_t n = ::write(master_, keys.data() + done, keys.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    done += static_cast<std::size_t>(n);
  }
}

Terminal::Read Terminal::read_some(std::chrono::milliseconds wait) {
  pollfd fd{master_, POLLIN, 0};
  int ready = ::poll(&fd, 1, static_cast<int>(wait.count()));
  if (ready < 0) return errno == EINTR ? Read::nothing_yet : Read::end;
  if (ready == 0) return Read::nothing_yet;
  char buffer[4096];
  ssize_t n = ::read(master_, buffer, sizeof buffer);
  if (n < 0 && errno == EINTR) return Read::nothing_yet;
  if (n <= 0) return Read::end;  // EIO: every process closed the terminal
  raw_.append(buffer, static_cast<std::size_t>(n));
  return Read::data;
}

// Searches before it reads, so text shown earlier matches at once and is not used up. Searching
// the whole output again also finds text split over two reads.
bool Terminal::wait_for_output(const std::string& text, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (output().find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // Also keeps a negative timeout, which means wait forever, from poll. A remainder of 0.4 ms is
    // cut to 0 and ends the wait.
    if (left <= std::chrono::milliseconds(0)) return false;
    if (read_some(left) == Read::end) return false;
  }
  return true;
}

std::optional<int> Terminal::wait_for_exit(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!status_) {
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
      // SIGINT, signal 2, gives 130.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      break;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    // Reading while waiting keeps a program with much output from blocking on a full terminal.
    read_some(std::chrono::milliseconds(20));
  }
  // What it wrote before it ended is still in the terminal.
  while (read_some(std::chrono::milliseconds(0)) == Read::data) {
  }
  return status_;
}

std::string Terminal::output() const {
  std::string out;
  out.reserve(raw_.size());
  // A "\r" at the very end stays until its "\n" has been read: "ab\r" becomes "ab\n" one read
  // later.
  for (std::size_t i = 0; i < raw_.size(); ++i)
    if (!(raw_[i] == '\r' && i + 1 < raw_.size() && raw_[i + 1] == '\n')) out += raw_[i];
  return out;
}

}  // namespace tavolet::testing
