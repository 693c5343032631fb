// The start-up frame both programs share: the fatal exit and the exit status of the main task.
#include <gtest/gtest.h>

#include <signal.h>

#include <stdexcept>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/util/fatal.hpp"
#include "core/util/program.hpp"

namespace tavolet {
namespace {

TEST(Fatal, WritesTheMessageAndEndsAtOnceWithStatus101) {
  // The threadsafe style runs the test binary afresh for the child process instead of carrying on
  // from a bare fork, which is risky once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fatal("Cannot determine application data path"), ::testing::ExitedWithCode(fatal_exit_status),
              "^Cannot determine application data path\n$");
  // The check above compares with the constant itself and would still pass if its value changed;
  // this one pins the number.
  EXPECT_EQ(fatal_exit_status, 101);
}

boost::asio::awaitable<Result<int>> answer() { co_return 42; }

TEST(RunProgram, TurnsTheMainTaskResultIntoTheExitStatus) {
  // A success gives 0 and no output. A returned error and an escaping exception both give 1 and
  // one line, "Error: " followed by the message.
  const struct {
    const char* name;
    std::function<Result<void>(Runtime&)> main_task;
    int status;
    std::string error_output;
  } cases[] = {
      {"success on the runtime",
       [](Runtime& runtime) -> Result<void> {
         if (runtime.block_on(answer()) != 42) return fail("the runtime did not run the task");
         return {};
       },
       0, ""},
      {"returned error", [](Runtime&) -> Result<void> { return fail("cannot bind 127.0.0.1:9001"); }, 1,
       "Error: cannot bind 127.0.0.1:9001\n"},
      {"escaping exception", [](Runtime&) -> Result<void> { throw std::runtime_error("window failed"); }, 1,
       "Error: window failed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    int status = run_program(c.main_task);
    // Taking the text also ends the capture, which must happen before the next case starts
    // another.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.error_output);
    EXPECT_EQ(status, c.status);
  }
}

TEST(RunProgram, IgnoresSigpipe) {
  // The signal disposition belongs to the whole process, so it can still be read after run_program
  // returns.
  run_program([](Runtime&) -> Result<void> { return {}; });
  struct sigaction current {};
  // With a null new action, sigaction only reports the current one.
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_IGN);
}

}  // namespace
}  // namespace tavolet
