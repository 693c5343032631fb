#pragma once
// The frame of both programs' main(): configures logging from the environment, ignores
// SIGPIPE, builds the runtime (a failure is fatal: "Failed building the Runtime: <error>"),
// runs the program's main task with it and turns its result into the exit status.
//
//   int main() { return run_program([](Runtime& runtime) { return runtime.block_on(task()); }); }
#include <functional>

#include "core/util/error.hpp"
#include "core/util/runtime.hpp"

namespace tavolet {

// Returns 0 when `main_task` succeeds. A returned error, or an exception escaping
// `main_task`, writes "Error: <message>" and a line end to standard error and returns 1.
// The runtime is shut down (its pending tasks dropped) before either.
int run_program(const std::function<Result<void>(Runtime&)>& main_task);

}  // namespace tavolet
