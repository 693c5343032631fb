#pragma once
// Turns among the sessions of this process on one key (a device's link, an adapter's
// discovery start): an AsyncMutex<State> per key and State type, kept for the life
// of the process with what its last holder left (a handful of entries: adapters, and
// phones offering the signing service). Waiters are served in arrival order, and a
// cancelled waiter leaves the queue.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/util/async_mutex.hpp"

namespace tavolet::ble::bluez {

// Holds the key's turn until ended or destroyed.
template <class State>
class KeyedTurn {
 public:
  using Mutex = AsyncMutex<State>;

  KeyedTurn(std::shared_ptr<Mutex> mutex, typename Mutex::Guard guard)
      : mutex_(std::move(mutex)), guard_(std::move(guard)) {}
  KeyedTurn(KeyedTurn&&) = default;
  KeyedTurn& operator=(KeyedTurn&&) = delete;

  // What this holder leaves to the next.
  State& turn() const { return *guard_; }
  // Lets the next holder go, before this one goes away.
  void end() { guard_.unlock(); }

 private:
  std::shared_ptr<Mutex> mutex_;  // outlives the guard: declared first
  typename Mutex::Guard guard_;
};

template <class State>
std::shared_ptr<AsyncMutex<State>> keyed_mutex(const std::string& key) {
  static std::mutex guard;
  static std::map<std::string, std::shared_ptr<AsyncMutex<State>>> mutexes;
  std::lock_guard lock(guard);
  auto& mutex = mutexes[key];
  if (!mutex) mutex = std::make_shared<AsyncMutex<State>>();
  return mutex;
}

// Waits, cancellably, until `key` is free; completes on the caller's executor.
template <class State>
boost::asio::awaitable<KeyedTurn<State>> take_turn(std::string key) {
  auto mutex = keyed_mutex<State>(key);
  auto guard = co_await mutex->lock();
  co_return KeyedTurn<State>(std::move(mutex), std::move(guard));
}

}  // namespace tavolet::ble::bluez
