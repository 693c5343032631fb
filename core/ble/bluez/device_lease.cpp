#include "core/ble/bluez/device_lease.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

namespace tavolet::ble::bluez {
namespace {

using LeaseCompletion = Completion<std::shared_ptr<DeviceLease>>;

struct Waiter {
  uint64_t id;
  Strand strand;
  std::shared_ptr<LeaseCompletion> completion;
};

struct Entry {
  std::deque<Waiter> queue;  // the device is held while its entry exists
};

struct Registry {
  std::mutex mutex;
  std::map<std::string, Entry> entries;
  uint64_t next_id = 0;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

void release(const std::string& key) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  auto it = r.entries.find(key);
  if (it == r.entries.end()) return;
  if (it->second.queue.empty()) {
    r.entries.erase(it);
    return;
  }
  Waiter next = std::move(it->second.queue.front());
  it->second.queue.pop_front();
  lock.unlock();
  asio::post(next.strand, [key, completion = std::move(next.completion)] {
    auto lease = std::make_shared<DeviceLease>(key);
    // A waiter cancelled meanwhile hands the device straight on.
    if (completion->pending()) completion->complete(std::move(lease));
  });
}

}  // namespace

DeviceLease::~DeviceLease() { release(key_); }

asio::awaitable<std::shared_ptr<DeviceLease>> acquire_device(Strand strand, std::string key) {
  co_return co_await suspend<std::shared_ptr<DeviceLease>>(strand, [&](std::shared_ptr<LeaseCompletion> c) {
    auto& r = registry();
    std::unique_lock lock(r.mutex);
    auto [it, fresh] = r.entries.try_emplace(key);
    if (fresh) {
      lock.unlock();
      c->complete(std::make_shared<DeviceLease>(key));
      return;
    }
    auto id = ++r.next_id;
    it->second.queue.push_back(Waiter{id, strand, c});
    c->on_cancel([key, id] {
      auto& r = registry();
      std::lock_guard lock(r.mutex);
      auto entry = r.entries.find(key);
      if (entry == r.entries.end()) return;
      auto& queue = entry->second.queue;
      queue.erase(std::remove_if(queue.begin(), queue.end(), [id](const Waiter& w) { return w.id == id; }),
                  queue.end());
    });
  });
}

}  // namespace tavolet::ble::bluez
