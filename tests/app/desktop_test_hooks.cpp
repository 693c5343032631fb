// tavolet-desktop with controls for tests and screenshots; built only with the
// tests, never installed. It takes no arguments either; the environment drives it:
//   TAVOLET_TEST_CLOSE_FILE=<path>  closes the window once <path> exists, as a user would
//   TAVOLET_TEST_DEVICES=demo       fills the list with sample rows
//   TAVOLET_TEST_DARK=1             switches the application palette to dark after start
// After the first frame it writes "test-hook: window shown at X,Y WxH" to stderr.
#include <cstdio>
#include <memory>
#include <vector>

#include <QFileInfo>
#include <QGuiApplication>
#include <QPalette>
#include <QQuickWindow>
#include <QTimer>

#include "app/desktop.hpp"
#include "app/window/pc_list_window.hpp"
#include "app/window/pc_list_window_test_access.hpp"

namespace {

using tavolet::DeviceEntry;
using tavolet::PcListWindow;

void install_test_controls(PcListWindow& window) {
  QQuickWindow* quick = tavolet::PcListWindowTestAccess::window(window);

  if (qgetenv("TAVOLET_TEST_DEVICES") == "demo") {
    window.set_devices(std::vector<DeviceEntry>{
        {"3f2a9c1e-pixel", "Pixel 8 Pro · paired 12 May 2024", "Alice's Pixel"},
        {"b71d04aa-galaxy", "Galaxy S23 · paired 3 June 2024", "Work phone"},
        {"c0ffee00-fairphone", "Fairphone 5 · paired 21 August 2024", "Spare phone"},
    });
  }

  if (qgetenv("TAVOLET_TEST_DARK") == "1") {
    QTimer::singleShot(0, quick, [] {
      QPalette dark(QColor("#323232"));
      dark.setColor(QPalette::Window, QColor("#262626"));
      QGuiApplication::setPalette(dark);
    });
  }

  auto reported = std::make_shared<bool>(false);
  QObject::connect(quick, &QQuickWindow::frameSwapped, quick, [quick, reported] {
    if (*reported) return;
    *reported = true;
    QRect at = quick->geometry();
    std::fprintf(stderr, "test-hook: window shown at %d,%d %dx%d\n", at.x(), at.y(), at.width(), at.height());
    std::fflush(stderr);
  });

  QString close_file = QString::fromLocal8Bit(qgetenv("TAVOLET_TEST_CLOSE_FILE"));
  if (!close_file.isEmpty()) {
    auto* poll = new QTimer(quick);
    QObject::connect(poll, &QTimer::timeout, quick, [quick, close_file] {
      if (QFileInfo::exists(close_file)) quick->close();
    });
    poll->start(20);
  }
}

}  // namespace

int main() {
  tavolet::desktop::Hooks hooks;
  hooks.window_created = install_test_controls;
  return tavolet::desktop::run(hooks);
}
