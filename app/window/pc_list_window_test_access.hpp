#pragma once
// For the window's own tests only: reaches the toolkit window behind PcListWindow.
#include <QQuickWindow>

#include "app/window/pc_list_window.hpp"

namespace tavolet {

struct PcListWindowTestAccess {
  static QQuickWindow* window(PcListWindow& window);
};

}  // namespace tavolet
