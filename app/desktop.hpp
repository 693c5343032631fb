#pragma once
// The desktop program: the signing API and the watch of devices.json as detached
// tasks on the runtime's workers, the paired-devices window on the main thread with
// its removals and pairings; closing the window ends the program with status 0 once a
// pairing still running has been cancelled and has let go of the phone.
#include <functional>

#include "core/pair_session/session.hpp"

namespace tavolet {

class PcListWindow;

namespace desktop {

// Seams used only by test builds of the program; the shipped program sets none.
struct Hooks {
  // Called once the window is built, before it is shown.
  std::function<void(PcListWindow&)> window_created;
  // The pairings started from the window (the shipped program: the defaults).
  pair::SessionSettings pairing;
};

// The whole program; returns the process's exit status.
int run(const Hooks& hooks = {});

}  // namespace desktop
}  // namespace tavolet
