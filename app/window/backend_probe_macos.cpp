// On macOS the window always draws through the system's window server.
#include "app/window/gui_platform.hpp"

namespace tavolet::gui {

Result<void> check_windowing_backend() { return {}; }

}  // namespace tavolet::gui
