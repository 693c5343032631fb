#pragma once
// Unpairs one phone: devices.json is rewritten without it (remove_from_device_file),
// then the store takes the file as it is now under its mutex, so the signing API
// stops listing and authorizing the phone at once and the list matches the file
// whatever else changed it meanwhile (should the file not be readable any more, the
// store just drops the phone). When the file cannot be changed, neither is the store.
// The wait for the file's lock holds no thread; the file work itself (read, write,
// flush) runs on the runtime thread that runs the task. The store's mutex is held only
// to read the file again and change the list.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/store/device_key.hpp"
#include "core/store/device_store.hpp"
#include "core/util/async_mutex.hpp"
#include "core/util/error.hpp"

namespace tavolet {

boost::asio::awaitable<Result<void>> unpair(std::shared_ptr<AsyncMutex<DeviceStore>> store, DeviceKey key);

}  // namespace tavolet
