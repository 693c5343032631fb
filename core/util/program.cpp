/*
 * Wraps a program's main task in logging, signal and runtime set-up and maps its result to an exit
 * status.
 */
#include "core/util/program.hpp"

#include <cstdio>
#include <exception>

#include "core/util/fatal.hpp"
#include "core/util/log.hpp"
#include "core/util/sigpipe.hpp"

namespace tavolet {

int run_program(const std::function<Result<void>(Runtime&)>& main_task) {
  log::init();
  ignore_sigpipe();

  auto runtime = Runtime::create();
  if (!runtime) fatal("Failed building the Runtime: " + runtime.error().message);

  Result<void> result;
  try {
    result = main_task(*runtime);
  } catch (const std::exception& e) {
    // Takes the same way out as a returned error, so shutdown() runs for both.
    result = fail(e.what());
  }
  runtime->shutdown();

  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().message.c_str());
    return 1;
  }
  return 0;
}

}  // namespace tavolet
