#pragma once
// The desktop program: the signing API and the watch of devices.json as detached
// tasks on the runtime's workers, the paired-devices window on the main thread;
// closing the window ends the program with status 0.
#include <functional>

namespace tavolet {

class PcListWindow;

namespace desktop {

// Seams used only by test builds of the program; the shipped program sets none.
struct Hooks {
  // Called once the window is built, before it is shown.
  std::function<void(PcListWindow&)> window_created;
};

// The whole program; returns the process's exit status.
int run(const Hooks& hooks = {});

}  // namespace desktop
}  // namespace tavolet
