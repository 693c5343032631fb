#pragma once
// The state every API handler receives: the device store behind an asynchronous
// mutex and the SAD manager. Copying the state copies the two shared handles.
#include <memory>

#include "core/sad/sad_manager.hpp"
#include "core/store/device_store.hpp"
#include "core/util/async_mutex.hpp"

namespace tavolet {

struct CscState {
  std::shared_ptr<AsyncMutex<DeviceStore>> store;
  std::shared_ptr<const SadManager> sad;
};

}  // namespace tavolet
