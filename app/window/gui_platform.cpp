#include "app/window/gui_platform.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <string>
#include <vector>

#include <QPalette>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QStyleHints>

namespace tavolet::gui {
namespace {

// The toolkit keeps references to argc and argv for the application's lifetime.
int g_argc = 1;
char g_arg0[] = "tavolet-desktop";
char* g_argv[] = {g_arg0, nullptr};

// Messages the toolkit reports while its platform plugin starts. The toolkit
// turns a plugin that cannot start into a fatal message and an abort; the handler
// below ends the process with an ordinary error instead.
struct StartupMessages {
  QtMessageHandler previous = nullptr;
  std::vector<std::pair<QtMsgType, QString>> held;
};
StartupMessages* g_startup = nullptr;

QString first_sentence(const QString& text) {
  QString line = text.section('\n', 0, 0).trimmed();
  qsizetype stop = line.indexOf(". ");
  return stop < 0 ? line : line.left(stop + 1);
}

void startup_message_handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type != QtFatalMsg) {
    if (g_startup) g_startup->held.emplace_back(type, message);
    return;
  }
  (void)context;
  QStringList parts;
  if (g_startup)
    for (const auto& [held_type, text] : g_startup->held)
      if (held_type == QtWarningMsg || held_type == QtCriticalMsg) parts << text.trimmed();
  parts << first_sentence(message);
  std::string text = ("cannot start the windowing system: " + parts.join("; ")).toStdString();
  std::fprintf(stderr, "Error: %s\n", text.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

Result<std::unique_ptr<QGuiApplication>> start_application() {
  if (auto* existing = QCoreApplication::instance()) {
    if (!qobject_cast<QGuiApplication*>(existing))
      return fail("the process already runs a non-graphical Qt application");
    return std::unique_ptr<QGuiApplication>{};
  }
  if (auto usable = check_windowing_backend(); !usable) return std::unexpected(usable.error());

  StartupMessages startup;
  g_startup = &startup;
  startup.previous = qInstallMessageHandler(startup_message_handler);
  auto app = std::make_unique<QGuiApplication>(g_argc, g_argv);
  qInstallMessageHandler(startup.previous);
  g_startup = nullptr;

  // Pass on what the plugin said while starting (fallbacks, warnings).
  QMessageLogContext context;
  for (const auto& [type, text] : startup.held) {
    if (startup.previous) startup.previous(type, context, text);
    else std::fprintf(stderr, "%s\n", qUtf8Printable(text));
  }
  return app;
}

void select_style(QQmlEngine& engine) {
  static std::once_flag selected;
#if defined(Q_OS_MACOS)
  std::call_once(selected, [] { QQuickStyle::setStyle("macOS"); });
  (void)engine;
#else
  // TavoletStyle (compiled in): macOS-like push buttons over the Basic controls.
  std::call_once(selected, [] { QQuickStyle::setStyle("TavoletStyle"); });
  engine.addImportPath("qrc:/qt/qml");
#endif
}

bool system_prefers_dark() {
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
  if (qGuiApp) {
    switch (qGuiApp->styleHints()->colorScheme()) {
      case Qt::ColorScheme::Dark: return true;
      case Qt::ColorScheme::Light: return false;
      default: break;
    }
  }
#endif
  return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

}  // namespace tavolet::gui
