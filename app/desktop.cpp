#include "app/desktop.hpp"

#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app/pair_flow.hpp"
#include "app/secret.hpp"
#include "app/unpair_flow.hpp"
#include "app/window/pc_list_window.hpp"
#include "core/csc/server.hpp"
#include "core/csc/state.hpp"
#include "core/sad/sad_manager.hpp"
#include "core/store/device_file_watch.hpp"
#include "core/store/device_store.hpp"
#include "core/util/async_mutex.hpp"
#include "core/util/datadir_setup.hpp"
#include "core/util/log.hpp"
#include "core/util/program.hpp"
#include "core/util/runtime.hpp"

namespace tavolet::desktop {
namespace {

// Owns the state; the runtime drops it wherever it waits when the program ends.
boost::asio::awaitable<void> api_task(CscState state) {
  // The server task is a named variable: GCC 12 mishandles destructible
  // temporaries inside co_await expressions.
  auto serving = serve(std::move(state));
  Result<void> served = co_await std::move(serving);
  if (!served) log::get("desktop")->error("CSC bridge failed: {}", served.error().message);
}

Result<void> main_task(Runtime& runtime, const Hooks& hooks) {
  auto data_dir = datadir::prepare();
  if (!data_dir) return std::unexpected(data_dir.error());
  if (!data_dir->created) return std::unexpected(data_dir->created.error());
  const auto devices_path = data_dir->path / "devices.json";

  // Watched before the first reading, so that no change in between is missed.
  auto watch = watch_device_file(runtime.executor(), devices_path);
  auto store = std::make_shared<AsyncMutex<DeviceStore>>(devices_path);
  auto secret = load_or_generate_secret(data_dir->path);
  if (!secret) return std::unexpected(secret.error());
  auto sad = std::make_shared<const SadManager>(*secret);

  runtime.spawn(api_task(CscState{store, std::move(sad)}));
  if (watch) runtime.spawn(follow_device_file(std::move(*watch), store));
  log::get("desktop")->info("Tavolet Desktop Companion started");

  auto window = PcListWindow::create();
  if (!window) return std::unexpected(window.error());
  UnpairFlow unpairing(**window, store, runtime.executor());
  // A pairing reads devices.json into the store itself once it has written it: the
  // watch may not see the change (a link to another directory, no inotify).
  pair::SessionSettings pairing_settings = hooks.pairing;
  pairing_settings.store = store;
  PairFlow pairing(**window, data_dir->path, runtime.executor(), std::move(pairing_settings));
  if (hooks.window_created) hooks.window_created(**window);
  return (*window)->run();
}

}  // namespace

// The API task is dropped with the runtime when the window closes: the listening
// socket closes and any connection in progress is cut.
int run(const Hooks& hooks) {
  return run_program([&hooks](Runtime& runtime) { return main_task(runtime, hooks); });
}

}  // namespace tavolet::desktop
