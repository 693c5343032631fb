// tavolet-service: the signing API bridge without a window ("daemon mode").
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/csc/server.hpp"
#include "core/util/log.hpp"
#include "core/util/program.hpp"
#include "service/state.hpp"

namespace {

// Builds the service state, starts the device file watcher if there is one, then serves until
// serve finishes. An error from build_state ends the task before anything is started.
boost::asio::awaitable<tavolet::Result<void>> main_task() {
  tavolet::log::get("service")->info("Tavolet service starting (daemon mode)");
  auto executor = co_await boost::asio::this_coro::executor;
  auto started = tavolet::service::build_state(executor);
  if (!started) co_return std::unexpected(started.error());
  // Must come before serve, which takes the state by move, including the store passed here.
  // Detached, so its result is not awaited.
  if (started->devices_watch)
    boost::asio::co_spawn(executor, tavolet::follow_device_file(std::move(*started->devices_watch), started->state.store),
                          boost::asio::detached);
  // A named task: GCC 12 mishandles destructible temporaries inside co_await expressions.
  auto serving = tavolet::serve(std::move(started->state));
  co_return co_await std::move(serving);
}

}  // namespace

// run_program supplies the runtime, and block_on keeps this thread in main_task until it
// completes.
int main() {
  return tavolet::run_program([](tavolet::Runtime& runtime) { return runtime.block_on(main_task()); });
}
