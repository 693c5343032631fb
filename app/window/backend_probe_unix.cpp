// Whether a windowing back end can start on X11/Wayland systems, checked before
// the toolkit tries: the toolkit cannot recover from a platform plugin that fails.
#include <dlfcn.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <QByteArray>
#include <QDir>
#include <QLibraryInfo>
#include <QString>
#include <QStringList>

#include "app/window/gui_platform.hpp"

namespace tavolet::gui {
namespace {

std::string env(const char* name) {
  QByteArray value = qgetenv(name);
  return value.toStdString();
}

// The plugins the toolkit will try, in order: QT_QPA_PLATFORM ("a;b", each
// "name:options"), else the desktop session's usual one.
std::vector<std::string> candidate_platforms() {
  std::vector<std::string> names;
  QString requested = QString::fromLocal8Bit(qgetenv("QT_QPA_PLATFORM")).trimmed();
  if (!requested.isEmpty()) {
    for (const QString& part : requested.split(';', Qt::SkipEmptyParts)) {
      QString name = part.section(':', 0, 0).trimmed().toLower();
      if (!name.isEmpty()) names.push_back(name.toStdString());
    }
    if (!names.empty()) return names;
  }
  if (env("XDG_SESSION_TYPE") == "wayland") names.push_back("wayland");
  names.push_back("xcb");
  return names;
}

// Directories that may hold platform plugins; empty when none exists (a build
// with the plugins linked in), in which case nothing is checked.
QStringList platform_plugin_dirs() {
  QStringList roots;
  QString explicit_dir = QString::fromLocal8Bit(qgetenv("QT_QPA_PLATFORM_PLUGIN_PATH"));
  QStringList dirs;
  if (!explicit_dir.isEmpty()) dirs << explicit_dir;
  for (const QString& root : QString::fromLocal8Bit(qgetenv("QT_PLUGIN_PATH")).split(':', Qt::SkipEmptyParts))
    roots << root;
  roots << QLibraryInfo::path(QLibraryInfo::PluginsPath);
  for (const QString& root : roots) dirs << root + "/platforms";
  QStringList existing;
  for (const QString& dir : dirs)
    if (QDir(dir).exists()) existing << dir;
  return existing;
}

Result<void> plugin_installed(const std::string& name) {
  QStringList dirs = platform_plugin_dirs();
  if (dirs.isEmpty()) return {};
  QString stem = "q" + QString::fromStdString(name);
  for (const QString& dir : dirs) {
    for (const QString& file : QDir(dir).entryList(QDir::Files)) {
      QString lower = file.toLower();
      if (lower.startsWith("lib" + stem + ".") || lower.startsWith(stem + ".")) return {};
    }
  }
  return fail("the Qt platform plugin \"" + name + "\" is not installed (looked in " +
              dirs.join(", ").toStdString() + ")");
}

// Opens and closes one X connection through libxcb, as the xcb plugin would.
Result<void> x_display_reachable() {
  std::string display = env("DISPLAY");
  if (display.empty()) return fail("no X display (DISPLAY is not set)");
  void* xcb = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!xcb) return {};  // the plugin brings its own way of connecting; let it try
  using Connect = void* (*)(const char*, int*);
  using HasError = int (*)(void*);
  using Disconnect = void (*)(void*);
  auto connect = reinterpret_cast<Connect>(dlsym(xcb, "xcb_connect"));
  auto has_error = reinterpret_cast<HasError>(dlsym(xcb, "xcb_connection_has_error"));
  auto disconnect = reinterpret_cast<Disconnect>(dlsym(xcb, "xcb_disconnect"));
  Result<void> result;
  if (connect && has_error && disconnect) {
    void* connection = connect(nullptr, nullptr);
    if (!connection || has_error(connection))
      result = fail("cannot connect to the X display \"" + display + "\"");
    if (connection) disconnect(connection);
  }
  dlclose(xcb);
  return result;
}

Result<void> wayland_display_reachable() {
  std::string name = env("WAYLAND_DISPLAY");
  if (name.empty()) name = "wayland-0";
  std::string path = name;
  if (name.front() != '/') {
    std::string runtime_dir = env("XDG_RUNTIME_DIR");
    if (runtime_dir.empty()) return fail("no Wayland display (XDG_RUNTIME_DIR is not set)");
    path = runtime_dir + "/" + name;
  }
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode))
    return fail("no Wayland compositor at " + path);
  return {};
}

Result<void> platform_usable(const std::string& name) {
  if (auto installed = plugin_installed(name); !installed) return installed;
  if (name == "xcb") return x_display_reachable();
  if (name == "wayland" || name.starts_with("wayland-")) return wayland_display_reachable();
  return {};
}

}  // namespace

Result<void> check_windowing_backend() {
  std::string reasons;
  for (const std::string& name : candidate_platforms()) {
    auto usable = platform_usable(name);
    if (usable) return {};
    if (!reasons.empty()) reasons += "; ";
    reasons += name + ": " + usable.error().message;
  }
  return fail("no windowing back end can be started (" + reasons + ")");
}

}  // namespace tavolet::gui
