// tavolet-service: the signing API bridge without a window ("daemon mode").
#include <signal.h>

#include <cstdio>
#include <exception>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/csc/server.hpp"
#include "core/util/log.hpp"
#include "core/util/runtime.hpp"
#include "service/secret.hpp"
#include "service/state.hpp"

namespace {

boost::asio::awaitable<tavolet::Result<void>> main_task() {
  tavolet::log::init();
  tavolet::log::get("service")->info("Tavolet service starting (daemon mode)");
  co_return co_await tavolet::serve(tavolet::service::build_state());
}

}  // namespace

int main() {
  // A write to a connection the peer has closed must fail on that connection only.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);

  auto runtime = tavolet::Runtime::create();
  if (!runtime) tavolet::service::fatal("Failed building the Runtime: " + runtime.error().message);

  tavolet::Result<void> result;
  try {
    result = runtime->block_on(main_task());
  } catch (const std::exception& e) {
    result = tavolet::fail(e.what());
  }
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().message.c_str());
    return 1;
  }
  return 0;
}
