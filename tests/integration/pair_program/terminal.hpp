#pragma once
// A program run in a pseudo-terminal of its own, as a user runs it from a shell: its
// output (standard output and error, as the terminal shows them, "\r\n" line ends) is
// collected, keys can be typed (Ctrl-C reaches it as SIGINT), and its exit status read.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavolet::testing {

class Terminal {
 public:
  // Starts `program` with the environment changed by `env` (nullopt removes a variable).
  Terminal(const std::string& program, const std::map<std::string, std::optional<std::string>>& env);
  ~Terminal();  // kills the program if it still runs
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  pid_t pid() const { return pid_; }
  void type(const std::string& keys);

  // Reads until the output holds `text`; false when the program ends or the deadline
  // passes first.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds deadline = std::chrono::seconds(30));
  // Reads the rest of the output and the exit status (nothing past the deadline). The
  // status is the exit code, or 128 + the signal that ended it.
  std::optional<int> wait_for_exit(std::chrono::milliseconds deadline = std::chrono::seconds(30));

  // Everything shown so far, "\r\n" turned into "\n".
  std::string output() const;

 private:
  enum class Read { data, nothing_yet, end };
  Read read_some(std::chrono::milliseconds wait);

  pid_t pid_ = -1;
  int master_ = -1;
  std::string raw_;
  std::optional<int> status_;
};

}  // namespace tavolet::testing
