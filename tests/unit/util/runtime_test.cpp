/*
 * Runs real Boost.Asio coroutines on the worker-thread runtime and checks its size, how results
 * and exceptions come back, parallel execution and teardown. Each test creates its own runtime and
 * asserts that creation succeeded before using it. Work goes in through block_on, which hands back
 * the outcome, or through spawn, which leaves the test to observe the effect itself.
 */
#include "core/util/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavolet {
namespace {

namespace asio = boost::asio;

TEST(Runtime, HasOneWorkerPerCoreAndAtLeastTwo) {
  auto runtime = Runtime::create();
  ASSERT_TRUE(runtime);
  // hardware_concurrency may return 0 when the count is unknown, and the maximum then still gives
  // 2.
  EXPECT_EQ(runtime->threads(), std::max(2u, std::thread::hardware_concurrency()));
  auto three = Runtime::create(3);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->threads(), 3u);
}

TEST(Runtime, BlockOnReturnsTheTaskResultOrRethrows) {
  auto runtime = Runtime::create(2);
  ASSERT_TRUE(runtime);
  auto value = runtime->block_on([]() -> asio::awaitable<int> { co_return 42; }());
  EXPECT_EQ(value, 42);
  EXPECT_THROW(runtime->block_on([]() -> asio::awaitable<void> {
                 throw std::runtime_error("boom");
                 // Never reached, but it makes the lambda a coroutine, so the exception is thrown
                 // inside the task and not while the argument is being built.
                 co_return;
               }()),
               std::runtime_error);
}

TEST(Runtime, TasksRunInParallelOnTheWorkers) {
  auto runtime = Runtime::create(2);
  ASSERT_TRUE(runtime);
  // Each task blocks its thread until both have arrived: only parallel workers get there.
  std::latch both(2);
  std::atomic<int> met{0};
  // The coroutines reach the latch and counter through this closure, so it has to outlive both of
  // them.
  auto task = [&]() -> asio::awaitable<void> {
    both.count_down();
    // The deadline turns a missing second worker into a failed expectation instead of a hang.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!both.try_wait() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    if (both.try_wait()) ++met;
    co_return;
  };
  runtime->spawn(task());
  runtime->block_on(task());
  // block_on waits for its own task only, so the spawned one may not have counted itself yet.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (met < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(met, 2);
}

TEST(Runtime, DestroyingItDropsPendingTasks) {
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  struct Sentinel {
    std::shared_ptr<std::atomic<bool>> flag;
    explicit Sentinel(std::shared_ptr<std::atomic<bool>> f) : flag(std::move(f)) {}
    // Moving empties the source's pointer, so only the last holder sets the flag when it is
    // destroyed.
    Sentinel(Sentinel&& other) noexcept : flag(std::move(other.flag)) {}
    ~Sentinel() {
      if (flag) *flag = true;
    }
  };
  {
    auto runtime = Runtime::create(2);
    ASSERT_TRUE(runtime);
    // The sentinel is a parameter and so lives in the coroutine frame. With the timer an hour
    // away, the flag can only be set in time by the frame being destroyed.
    runtime->spawn([](Sentinel) -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await timer.async_wait(asio::use_awaitable);
    }(Sentinel{dropped}));
    runtime->shutdown();
    runtime->shutdown();
  }
  EXPECT_TRUE(*dropped);
}

}  // namespace
}  // namespace tavolet
