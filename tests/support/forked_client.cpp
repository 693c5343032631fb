/*
 * Forks a child that runs a given function and talks to the parent over two pipes. Lines travel up
 * one pipe and are split again by next_line(); the other carries no data, and closing it in
 * finish() is itself the message that releases until_told(). as_user() wraps this for a single
 * result.
 */
#include "tests/support/forked_client.hpp"

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace tavolet::testing {

ForkedClient::ForkedClient(std::optional<uid_t> uid, Body body) {
  int up[2], down[2];
  if (::pipe(up) != 0 || ::pipe(down) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::close(up[0]);
    ::close(down[1]);
    // Groups and group ids change while the process is still privileged; after setresuid it could
    // not change them. Exit code 90 marks a refusal.
    if (uid && (::setgroups(0, nullptr) != 0 || ::setresgid(*uid, *uid, *uid) != 0 ||
                ::setresuid(*uid, *uid, *uid) != 0))
      std::_Exit(90);
    auto report = [fd = up[1]](const std::string& text) {
      std::string line = text + "\n";
      // A write to a pipe may take part of the line, so the rest is sent in further rounds.
      for (std::size_t done = 0; done < line.size();) {
        ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n <= 0) std::_Exit(91);
        done += static_cast<std::size_t>(n);
      }
    };
    // Read returns 0 once no write end is open, which is why the child closed its own copy of
    // down[1] above.
    auto until_told = [fd = down[0]] {
      char c;
      while (::read(fd, &c, 1) > 0) {
      }
    };
    body(report, until_told);
    // _Exit skips the exit handlers and static destructors the child inherited from the test
    // process.
    std::_Exit(0);
  }
  ::close(up[1]);
  ::close(down[0]);
  from_child_ = up[0];
  to_child_ = down[1];
}

ForkedClient::~ForkedClient() {
  if (pid_ > 0 && !finish()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (from_child_ >= 0) ::close(from_child_);
}

std::optional<std::string> ForkedClient::next_line() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    // Lines already received are served first: if one read brings "a\nb\n", this call returns "a"
    // and the next returns "b" without polling. Text without a final newline is not returned.
    if (auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{from_child_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buffer[4096];
    ssize_t n = ::read(from_child_, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

bool ForkedClient::finish() {
  if (to_child_ >= 0) {
    ::close(to_child_);
    to_child_ = -1;
  }
  if (pid_ <= 0) return true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (done < 0 || std::chrono::steady_clock::now() > deadline) return false;
    ::usleep(2000);
  }
  pid_ = -1;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string as_user(uid_t uid, const std::function<std::string()>& body) {
  ForkedClient child(uid, [&body](const auto& report, const auto&) { report(body()); });
  auto line = child.next_line();
  return line ? *line : "<failed>";
}

}  // namespace tavolet::testing
