#pragma once
// Kept over Asio 1.26's concurrent_channel: as a semaphore (lock = async_send) a lock handed to a waiter whose completion never runs stays taken, and the reverse (lock = async_receive) loses the permit when the last waiter is cancelled.
// AsyncMutex<T>: a value behind an asynchronous mutex for Asio coroutines.
//
//   auto guard = co_await mutex.lock();   // suspends the coroutine, never blocks a thread
//   use(*guard);                          // exclusive access until the guard goes away
//
// Waiters are served in arrival order (FIFO): unlocking hands the lock straight to
// the oldest waiter, whose completion runs on its own executor (its strand, if any).
// A waiting operation honours per-operation cancellation of every type: a cancelled
// waiter leaves the queue and completes with operation_aborted without the lock
// (`lock()` then throws, as Asio operations do). A waiter whose lock was already
// handed over completes normally, and its guard releases the lock as usual.
// Safe from any number of threads of a multi-threaded io_context. Like std::mutex it
// must outlive its guards and waiters.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace tavolet {

namespace detail {

// The lock state and the FIFO of waiters, independent of the guarded type.
class AsyncMutexCore {
 public:
  struct Waiter {
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
    const void* cancel_key = nullptr;
    // Both are called without the core's lock held and complete (and free) the waiter.
    virtual void grant() = 0;  // the waiter now owns the lock
    virtual void abort() = 0;  // the waiter was cancelled and does not own the lock

   protected:
    ~Waiter() = default;
  };

  AsyncMutexCore() = default;
  AsyncMutexCore(const AsyncMutexCore&) = delete;
  AsyncMutexCore& operator=(const AsyncMutexCore&) = delete;

  ~AsyncMutexCore() {
    // Only reached when the owner broke the contract; fail the waiters rather than leak them.
    while (Waiter* w = pop_front()) w->abort();
  }

  bool try_lock() {
    std::lock_guard lock(mutex_);
    if (locked_) return false;
    locked_ = true;
    return true;
  }

  // Takes the lock for `w` when it is free (returns true), otherwise queues `w`.
  bool lock_or_enqueue(Waiter* w) {
    std::lock_guard lock(mutex_);
    if (!locked_) {
      locked_ = true;
      return true;
    }
    w->prev = tail_;
    w->next = nullptr;
    (tail_ ? tail_->next : head_) = w;
    tail_ = w;
    return false;
  }

  void unlock() {
    Waiter* next = nullptr;
    {
      std::lock_guard lock(mutex_);
      next = unlink_front();
      if (!next) locked_ = false;  // otherwise ownership passes to `next` directly
    }
    if (next) next->grant();
  }

  // Removes the waiter registered under `key`, if it still waits, and aborts it.
  void cancel(const void* key) {
    Waiter* found = nullptr;
    {
      std::lock_guard lock(mutex_);
      for (Waiter* w = head_; w; w = w->next) {
        if (w->cancel_key == key) {
          unlink(w);
          found = w;
          break;
        }
      }
    }
    if (found) found->abort();
  }

 private:
  Waiter* pop_front() {
    std::lock_guard lock(mutex_);
    return unlink_front();
  }
  Waiter* unlink_front() {
    Waiter* w = head_;
    if (w) unlink(w);
    return w;
  }
  void unlink(Waiter* w) {
    (w->prev ? w->prev->next : head_) = w->next;
    (w->next ? w->next->prev : tail_) = w->prev;
    w->prev = w->next = nullptr;
  }

  std::mutex mutex_;
  bool locked_ = false;
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

}  // namespace detail

template <class T>
class AsyncMutex {
 public:
  // Exclusive access to the value; releases the lock when destroyed (or on unlock()).
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    explicit operator bool() const { return owner_ != nullptr; }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

    void unlock() {
      if (auto* owner = std::exchange(owner_, nullptr)) owner->core_.unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    AsyncMutex* owner_ = nullptr;
  };

  template <class... Args>
  explicit AsyncMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // The lock when it is free right now; never waits.
  std::optional<Guard> try_lock() {
    if (!core_.try_lock()) return std::nullopt;
    return Guard(this);
  }

  // Waits for the lock: completion signature void(error_code, Guard). The guard is
  // empty when the error is set (operation_aborted after a cancellation).
  template <class CompletionToken>
  auto async_lock(CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code, Guard)>(
        [this](auto handler) { this->start(std::move(handler)); }, token);
  }

  // The usual coroutine form: takes a free lock without suspending, else waits in turn.
  boost::asio::awaitable<Guard> lock() {
    if (auto guard = try_lock()) co_return std::move(*guard);
    co_return co_await async_lock(boost::asio::use_awaitable);
  }

 private:
  struct CancelHandler {
    detail::AsyncMutexCore* core;
    void operator()(boost::asio::cancellation_type type) {
      if (type != boost::asio::cancellation_type::none) core->cancel(this);
    }
  };

  template <class Handler>
  class LockOp final : public detail::AsyncMutexCore::Waiter {
   public:
    LockOp(AsyncMutex* owner, Handler handler)
        : owner_(owner),
          handler_(std::move(handler)),
          work_(boost::asio::prefer(boost::asio::get_associated_executor(handler_),
                                    boost::asio::execution::outstanding_work.tracked)) {}

    void grant() override { complete({}, Guard(owner_)); }
    void abort() override { complete(boost::asio::error::operation_aborted, Guard()); }

   private:
    // Runs the handler on its own executor; the posted function owns the operation
    // and the guard, so a completion that is never run still frees both.
    void complete(boost::system::error_code ec, Guard guard) {
      auto work = work_;
      boost::asio::post(work, [op = std::unique_ptr<LockOp>(this), ec, guard = std::move(guard)]() mutable {
        Handler handler = std::move(op->handler_);
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.clear();
        op.reset();
        std::move(handler)(ec, std::move(guard));
      });
    }

    AsyncMutex* owner_;
    Handler handler_;
    std::decay_t<decltype(boost::asio::prefer(std::declval<boost::asio::associated_executor_t<Handler>>(),
                                              boost::asio::execution::outstanding_work.tracked))>
        work_;
  };

  template <class Handler>
  void start(Handler handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto* op = new LockOp<Handler>(this, std::move(handler));
    // The cancellation handler is installed before the waiter becomes visible to
    // other threads; it finds the waiter by key, so it never touches a freed one.
    if (slot.is_connected()) op->cancel_key = &slot.template emplace<CancelHandler>(CancelHandler{&core_});
    if (core_.lock_or_enqueue(op)) op->grant();
  }

  detail::AsyncMutexCore core_;
  T value_;
};

}  // namespace tavolet
