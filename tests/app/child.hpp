#pragma once
// A program started as a child process for the desktop program's tests: its own
// process group, a chosen environment, stdout and stderr captured to files, and
// waiting with deadlines. The group is killed and reaped when the handle goes away.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace tavolet::apptest {

using namespace std::chrono_literals;

// A value sets the variable, nothing removes it; everything else is inherited.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct Exit {
  bool exited = false;  // false: ended by a signal
  int code = 0;         // exit status, or the signal number
  bool core_dumped = false;
};

class Child {
 public:
  Child(const std::string& program, const EnvChanges& env, const std::filesystem::path& output_dir);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  std::optional<Exit> wait_for_exit(std::chrono::milliseconds deadline = 60s);
  bool running();
  std::string out() const;
  std::string err() const;

 private:
  bool reap(int options);

  pid_t pid_ = -1;
  std::optional<Exit> exit_;
  std::filesystem::path out_, err_;
};

// Polls until `condition` holds or the deadline passes.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds deadline = 60s);

// Whether something accepts TCP connections on 127.0.0.1:port right now.
bool accepts_connections(uint16_t port);
// Whether a listening socket (with address reuse, as servers bind) can take the port.
bool can_bind(uint16_t port);

}  // namespace tavolet::apptest

#include <thread>

template <class Condition>
bool tavolet::apptest::eventually(Condition condition, std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}
