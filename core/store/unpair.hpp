#pragma once
// Unpairs one phone: devices.json is rewritten without it (remove_from_device_file),
// then the in-memory store drops it under its mutex, so the signing API stops listing
// and authorizing it at once. When the file cannot be changed, neither is the store.
// The file work blocks the runtime thread that runs it; the store's mutex is held only
// for the in-memory change.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/store/device_key.hpp"
#include "core/store/device_store.hpp"
#include "core/util/async_mutex.hpp"
#include "core/util/error.hpp"

namespace tavolet {

boost::asio::awaitable<Result<void>> unpair(std::shared_ptr<AsyncMutex<DeviceStore>> store, DeviceKey key);

}  // namespace tavolet
