#pragma once
// Runs a function in a forked child, a client of the service under test, optionally
// under another user id (the test must then run as root), for tests of what other
// local users and programs can do. The child reports through a pipe; the test can
// tell it to finish by closing its side of a second pipe.
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace tavolet::testing {

// A user id that is not the test's own: nobody's.
inline constexpr uid_t other_uid = 65534;

class ForkedClient {
 public:
  // `body(report, until_told)`: report(text) sends a line to the test; until_told()
  // blocks until the test calls finish() (or goes away).
  using Body = std::function<void(const std::function<void(const std::string&)>& report,
                                  const std::function<void()>& until_told)>;
  // `uid`: the user the child acts as; nothing: the test's own.
  ForkedClient(std::optional<uid_t> uid, Body body);
  ~ForkedClient();  // finish(), then kill and reap the child if it is still there
  ForkedClient(const ForkedClient&) = delete;
  ForkedClient& operator=(const ForkedClient&) = delete;

  pid_t pid() const { return pid_; }

  // The child's next line, or nothing once it has ended or after 30 s.
  std::optional<std::string> next_line();
  // Lets the child go on past until_told(), and waits for it to end (true: exit 0).
  bool finish();

 private:
  pid_t pid_ = -1;
  int from_child_ = -1;
  int to_child_ = -1;
  std::string pending_;
};

// Runs `body` once as `uid` and returns what it returned (one line; "<failed>" when
// the child could not report).
std::string as_user(uid_t uid, const std::function<std::string()>& body);

}  // namespace tavolet::testing
