#pragma once
// Turns among the sessions of this process on one key (a device's link, an adapter's
// discovery start): an AsyncMutex<State> per key and State type. Waiters are served in
// arrival order, and a cancelled waiter leaves the queue.
//
// A key's entry lasts while someone holds or waits for its turn, and after that only as
// long as what its last holder left is still needed by a later one (State::needed at
// that moment). Keys that come and go, such as the rotating private addresses of phones,
// therefore do not pile up: an entry goes when its last holder ends, or, when its state
// was still needed then, at the next turn taken on any key of that State type.
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/util/async_mutex.hpp"

namespace tavolet::ble::bluez {

using TurnClock = std::chrono::steady_clock;

namespace detail {

// Every key's mutex of one State type. A mutex referred to by nobody but the registry has
// no holder and no waiter (both keep a reference), and none can appear meanwhile, since
// references are only handed out under the registry's lock.
template <class State>
class TurnRegistry {
 public:
  using Mutex = AsyncMutex<State>;

  static TurnRegistry& get() {
    static TurnRegistry registry;
    return registry;
  }

  std::shared_ptr<Mutex> take(const std::string& key) {
    std::lock_guard lock(guard_);
    auto now = TurnClock::now();
    std::erase_if(mutexes_, [&](const auto& entry) { return entry.first != key && idle(entry.second, now); });
    auto& mutex = mutexes_[key];
    if (!mutex) mutex = std::make_shared<Mutex>();
    return mutex;
  }

  // After a holder let go of its reference.
  void released(const std::string& key) {
    std::lock_guard lock(guard_);
    auto entry = mutexes_.find(key);
    if (entry != mutexes_.end() && idle(entry->second, TurnClock::now())) mutexes_.erase(entry);
  }

  std::size_t size() {
    std::lock_guard lock(guard_);
    return mutexes_.size();
  }

 private:
  static bool idle(const std::shared_ptr<Mutex>& mutex, TurnClock::time_point now) {
    if (mutex.use_count() != 1) return false;
    auto state = mutex->try_lock();
    return state && !(**state).needed(now);
  }

  std::mutex guard_;
  std::map<std::string, std::shared_ptr<Mutex>> mutexes_;
};

}  // namespace detail

// Holds the key's turn until ended or destroyed.
template <class State>
class KeyedTurn {
 public:
  using Mutex = AsyncMutex<State>;

  KeyedTurn(std::string key, std::shared_ptr<Mutex> mutex, typename Mutex::Guard guard)
      : key_(std::move(key)), mutex_(std::move(mutex)), guard_(std::move(guard)) {}
  KeyedTurn(KeyedTurn&& other) noexcept = default;
  KeyedTurn& operator=(KeyedTurn&&) = delete;
  ~KeyedTurn() {
    if (!mutex_) return;  // moved from
    guard_.unlock();
    mutex_.reset();
    detail::TurnRegistry<State>::get().released(key_);
  }

  // What this holder leaves to the next.
  State& turn() const { return *guard_; }
  // Lets the next holder go, before this one goes away.
  void end() { guard_.unlock(); }

 private:
  std::string key_;
  std::shared_ptr<Mutex> mutex_;  // outlives the guard: declared before it
  typename Mutex::Guard guard_;
};

// Waits, cancellably, until `key` is free; completes on the caller's executor.
template <class State>
boost::asio::awaitable<KeyedTurn<State>> take_turn(std::string key) {
  auto& registry = detail::TurnRegistry<State>::get();
  auto mutex = registry.take(key);
  typename AsyncMutex<State>::Guard guard;
  try {
    guard = co_await mutex->lock();
  } catch (...) {
    mutex.reset();
    registry.released(key);
    throw;
  }
  co_return KeyedTurn<State>(std::move(key), std::move(mutex), std::move(guard));
}

// How many keys of this State type the registry holds now.
template <class State>
std::size_t keyed_turns() {
  return detail::TurnRegistry<State>::get().size();
}

}  // namespace tavolet::ble::bluez
