#include "app/desktop.hpp"

#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app/secret.hpp"
#include "app/window/pc_list_window.hpp"
#include "core/csc/server.hpp"
#include "core/csc/state.hpp"
#include "core/sad/sad_manager.hpp"
#include "core/store/device_store.hpp"
#include "core/util/async_mutex.hpp"
#include "core/util/datadir.hpp"
#include "core/util/log.hpp"
#include "core/util/runtime.hpp"

namespace tavolet::desktop {
namespace {

constexpr int kFatalStatus = 101;

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(kFatalStatus);
}

// Owns the state; the runtime drops it wherever it waits when the program ends.
boost::asio::awaitable<void> api_task(CscState state) {
  // The server task is a named variable: GCC 12 mishandles destructible
  // temporaries inside co_await expressions.
  auto serving = serve(std::move(state));
  Result<void> served = co_await std::move(serving);
  if (!served) log::get("desktop")->error("CSC bridge failed: {}", served.error().message);
}

Result<void> main_task(Runtime& runtime, const Hooks& hooks) {
  log::init();

  auto data_dir = datadir::data_directory();
  if (!data_dir) fatal("Cannot determine application data path");
  std::error_code error;
  std::filesystem::create_directories(*data_dir, error);
  if (error) return fail("cannot create the data directory " + data_dir->string() + ": " + error.message());

  auto store = std::make_shared<AsyncMutex<DeviceStore>>(*data_dir / "devices.json");
  auto secret = load_or_generate_secret(*data_dir);
  if (!secret) return std::unexpected(secret.error());
  auto sad = std::make_shared<const SadManager>(*secret);

  runtime.spawn(api_task(CscState{store, std::move(sad)}));
  log::get("desktop")->info("Tavolet Desktop Companion started");

  auto window = PcListWindow::create();
  if (!window) return std::unexpected(window.error());
  if (hooks.window_created) hooks.window_created(**window);
  return (*window)->run();
}

}  // namespace

int run(const Hooks& hooks) {
  // A write to a connection the peer has closed fails on that connection only.
  std::signal(SIGPIPE, SIG_IGN);

  auto runtime = Runtime::create();
  if (!runtime) fatal("Failed building the Runtime: " + runtime.error().message);

  Result<void> result;
  try {
    result = main_task(*runtime, hooks);
  } catch (const std::exception& e) {
    result = fail(e.what());
  }
  // Drops the API task wherever it waits: the listening socket closes, any
  // connection in progress is cut, then the workers stop.
  runtime->shutdown();

  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().message.c_str());
    return 1;
  }
  return 0;
}

}  // namespace tavolet::desktop
