/*
 * Tests a mutex for coroutines, which guards a value and hands its lock to waiters through Asio
 * completions. The checks cover arrival order, exclusion across threads, cancellation before and
 * after the hand-over, and guards that are moved or unlocked twice. Most waiter tests drive an
 * io_context by hand: they take the lock with try_lock, queue waiters, release, and call poll() to
 * run the pending completions, which makes the order of events exact. A granted lock comes back
 * when its guard is reset, unlocked or destroyed.
 */
#include "core/util/async_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/util/runtime.hpp"

namespace tavolet {
namespace {

namespace asio = boost::asio;
using Mutex = AsyncMutex<std::vector<int>>;

// Records how one waiter completed.
struct Outcome {
  bool done = false;
  // operation_aborted for a cancelled waiter, clear for one that was granted the lock.
  boost::system::error_code ec;
  bool got_lock = false;
};

// Builds a completion handler for async_lock that runs on io and can be cancelled through signal.
// The handler refers to outcome and keep, so both must outlive it. Without keep the guard is
// destroyed as the handler ends, and the lock is free again.
auto record_into(asio::io_context& io, asio::cancellation_signal& signal, Outcome& outcome,
                 std::optional<Mutex::Guard>* keep = nullptr) {
  return asio::bind_executor(io, asio::bind_cancellation_slot(signal.slot(), [&outcome, keep](auto ec, Mutex::Guard guard) {
                               // The guard is tested before the move below, which would leave it
                               // empty.
                               outcome = {true, ec, static_cast<bool>(guard)};
                               if (keep) keep->emplace(std::move(guard));
                             }));
}

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrder) {
  asio::io_context io;
  Mutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  for (int i = 0; i < 10; ++i) {
    // The number i is captured by value and travels with the lambda, which co_spawn keeps for the
    // life of the coroutine; the loop variable is long gone when the waiter resumes.
    asio::co_spawn(
        io,
        [&mutex, i]() -> asio::awaitable<void> {
          auto guard = co_await mutex.lock();
          guard->push_back(i);
          // Suspend while holding it: later waiters must still wait their turn.
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        },
        asio::detached);
  }
  io.poll();  // every waiter is now queued
  EXPECT_FALSE(mutex.try_lock());
  held.reset();
  io.run();
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ(**guard, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(AsyncMutex, HoldersNeverOverlapOnAMultiThreadedRuntime) {
  auto runtime = Runtime::create(4);
  ASSERT_TRUE(runtime);
  AsyncMutex<long> counter(0L);
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  constexpr int tasks = 8, rounds = 300;
  auto worker = [&]() -> asio::awaitable<void> {
    for (int r = 0; r < rounds; ++r) {
      auto guard = co_await counter.lock();
      if (inside.fetch_add(1) != 0) overlap = true;
      // Read, suspend, write: if two holders overlapped, both could read the same number and an
      // increment would be lost. The total of 8 * 300 = 2400 below thus checks exclusion
      // independently of the inside counter.
      long seen = *guard;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);  // may resume on another thread
      *guard = seen + 1;
      inside.fetch_sub(1);
    }
  };
  std::atomic<int> finished{0};
  std::promise<void> all_done;
  for (int t = 0; t < tasks; ++t)
    asio::co_spawn(runtime->executor(), worker, [&](std::exception_ptr) {
      // The atomic increment gives the tasks different numbers, so exactly one of them sees 8 and
      // the promise is set once; setting it twice would throw.
      if (++finished == tasks) all_done.set_value();
    });
  // The time limit turns a deadlock into a failed test.
  ASSERT_EQ(all_done.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_FALSE(overlap);
  EXPECT_EQ(**counter.try_lock(), long{tasks} * rounds);
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueueWithoutTheLock) {
  asio::io_context io;
  Mutex mutex;
  auto held = mutex.try_lock();
  asio::cancellation_signal a_signal, b_signal, c_signal;
  Outcome a, b, c;
  std::optional<Mutex::Guard> a_guard, c_guard;
  mutex.async_lock(record_into(io, a_signal, a, &a_guard));
  mutex.async_lock(record_into(io, b_signal, b));
  mutex.async_lock(record_into(io, c_signal, c, &c_guard));
  io.poll();

  // b waits between a and c, so its removal must not disturb the order of the two around it.
  b_signal.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_TRUE(b.done);
  EXPECT_EQ(b.ec, asio::error::operation_aborted);
  EXPECT_FALSE(b.got_lock);
  EXPECT_FALSE(a.done);
  EXPECT_FALSE(c.done);

  held.reset();
  io.poll();
  ASSERT_TRUE(a.done);
  EXPECT_FALSE(a.ec);
  EXPECT_TRUE(a.got_lock);
  EXPECT_FALSE(c.done);  // still behind a

  // The cancelled b is passed over here: the lock goes from a straight to c.
  a_guard.reset();
  io.poll();
  ASSERT_TRUE(c.done);
  EXPECT_TRUE(c.got_lock);
  c_guard.reset();
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, CancellationAfterTheHandOverKeepsTheLockAccountedFor) {
  asio::io_context io;
  Mutex mutex;
  auto held = mutex.try_lock();
  asio::cancellation_signal signal;
  Outcome outcome;
  std::optional<Mutex::Guard> guard;
  mutex.async_lock(record_into(io, signal, outcome, &guard));
  held.reset();  // hands the lock over; the completion is queued but has not run
  // Too late to cancel: the lock has already been given to this waiter, so it must be reported as
  // granted. An abort without a guard would leave the handler nothing to release.
  signal.emit(asio::cancellation_type::all);
  io.poll();
  ASSERT_TRUE(outcome.done);
  EXPECT_FALSE(outcome.ec);
  EXPECT_TRUE(outcome.got_lock);
  EXPECT_FALSE(mutex.try_lock());
  guard.reset();
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, AHandedOverLockIsReleasedWhenItsCompletionNeverRuns) {
  // Declared outside the block so that it outlives the io_context, whose destruction discards the
  // queued completion without calling it.
  Mutex mutex;
  {
    asio::io_context io;
    auto held = mutex.try_lock();
    asio::cancellation_signal signal;
    Outcome outcome;
    mutex.async_lock(record_into(io, signal, outcome));
    held.reset();  // granted to a waiter whose context is destroyed before running it
  }
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, GuardsMoveAndUnlockOnce) {
  AsyncMutex<int> mutex(7);
  auto first = mutex.try_lock();
  ASSERT_TRUE(first);
  EXPECT_EQ(**first, 7);
  AsyncMutex<int>::Guard moved = std::move(*first);
  // Ownership went with the move, while the mutex itself stays locked, as the next check shows.
  EXPECT_FALSE(*first);
  EXPECT_FALSE(mutex.try_lock());
  moved.unlock();
  // The second call finds the guard already empty and does nothing.
  moved.unlock();
  auto again = mutex.try_lock();
  EXPECT_TRUE(again);
  EXPECT_FALSE(mutex.try_lock());
}

}  // namespace
}  // namespace tavolet
