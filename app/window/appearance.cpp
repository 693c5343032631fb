/*
 * Remembers whether the system prefers dark and reports when a new reading differs. An event
 * filter on the application and, from Qt 6.5, a style hints signal both lead to refresh(), whose
 * comparison keeps repeated triggers from being reported twice.
 */
#include "app/window/appearance.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QStyleHints>

#include "app/window/gui_platform.hpp"

namespace tavolet::gui {

AppearanceWatcher::AppearanceWatcher(QObject* parent) : QObject(parent), dark_(system_prefers_dark()) {
  if (auto* app = qGuiApp) {
    app->installEventFilter(this);
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    connect(app->styleHints(), &QStyleHints::colorSchemeChanged, this, &AppearanceWatcher::refresh);
#endif
  }
}

AppearanceWatcher::~AppearanceWatcher() {
  if (auto* app = qGuiApp) app->removeEventFilter(this);
}

bool AppearanceWatcher::eventFilter(QObject* watched, QEvent* event) {
  // A filter on the application object sees the events of other objects too, hence the check of
  // `watched`.
  if (watched == qGuiApp && (event->type() == QEvent::ApplicationPaletteChange ||
                             event->type() == QEvent::ThemeChange))
    refresh();
  return QObject::eventFilter(watched, event);
}

void AppearanceWatcher::refresh() {
  bool dark = system_prefers_dark();
  if (dark == dark_) return;
  // Stored before the signal, so a slot that calls dark() reads the new value.
  dark_ = dark;
  emit dark_changed(dark_);
}

}  // namespace tavolet::gui
