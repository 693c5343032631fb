// tavolet-service: the signing API bridge without a window ("daemon mode").
#include <boost/asio/awaitable.hpp>

#include "core/csc/server.hpp"
#include "core/util/log.hpp"
#include "core/util/program.hpp"
#include "service/state.hpp"

namespace {

boost::asio::awaitable<tavolet::Result<void>> main_task() {
  tavolet::log::get("service")->info("Tavolet service starting (daemon mode)");
  co_return co_await tavolet::serve(tavolet::service::build_state());
}

}  // namespace

int main() {
  return tavolet::run_program([](tavolet::Runtime& runtime) { return runtime.block_on(main_task()); });
}
