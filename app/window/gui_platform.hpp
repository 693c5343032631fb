#pragma once
// The seam between the window and the platform's windowing system: checks that a
// windowing back end can start, starts the toolkit's application object, picks the
// widget style and reads the system appearance. Everything per-platform sits here,
// so the QML window is the same on every system.
#include <memory>

#include <QGuiApplication>
#include <QQmlEngine>

#include "core/util/error.hpp"

namespace tavolet::gui {

// Whether one of the platform plugins the toolkit would try can start here
// (display reachable, plugin installed). Conservative: passes when unsure.
Result<void> check_windowing_backend();

// The toolkit's application object. Null when the process already has one (which
// must then be a QGuiApplication); otherwise a new one owned by the caller. When
// the platform plugin fails anyway, the toolkit cannot recover: the process then
// ends with "Error: " and the plugin's description and status 1, never an abort.
Result<std::unique_ptr<QGuiApplication>> start_application();

// Gives the engine the platform's macOS-like widget style; the style is chosen
// once per process, before the first window loads.
void select_style(QQmlEngine& engine);

// True when the system appearance is dark: the platform's colour scheme where the
// toolkit reports one, else a dark application palette.
bool system_prefers_dark();

}  // namespace tavolet::gui
