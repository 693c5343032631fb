#pragma once
// Test side of the fake notification service: runs it on a given bus (the tests' own
// private bus) and reads back what it was sent.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"

namespace tavolet::fake {

// One Notify call as the service received it.
struct Shown {
  long sender_pid = 0;
  std::string app_name;
  unsigned long replaces_id = 0;
  std::string summary;
  std::string body;
  unsigned long id = 0;  // the id it answered with (0: it did not answer)
};

class FakeNotifications {
 public:
  // `silent`: the service never answers.
  FakeNotifications(const std::string& bus_address, const std::string& directory, bool silent = false);
  FakeNotifications(const FakeNotifications&) = delete;
  FakeNotifications& operator=(const FakeNotifications&) = delete;

  std::vector<Shown> shown() const;
  // Polls until the predicate holds; false when the deadline passes.
  bool wait_until(const std::function<bool(const std::vector<Shown>&)>& predicate,
                  std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;

 private:
  std::string log_path_;
  std::optional<testing::ChildProcess> daemon_;
};

}  // namespace tavolet::fake
