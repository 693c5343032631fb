/*
 * Assembles the window from its QML file and the C++ objects the QML reads, and runs it. create()
 * starts the application, then the engine, the style and the helper objects, and hands some of
 * these to the root element as initial properties, so its first bindings already find them.
 * Afterwards the host's calls pass through to the device model, the handlers, the pairing model or
 * the dialog queue, while run() blocks in the event loop.
 */
#include "app/window/pc_list_window.hpp"

#include <optional>
#include <utility>

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickImageProvider>
#include <QQuickWindow>
#include <QUrl>

#include "app/window/appearance.hpp"
#include "app/window/gui_platform.hpp"
#include "app/window/pair_dialog_model.hpp"
#include "app/window/window_host.hpp"

namespace tavolet {

// Declared in the order they are built; destroyed window first, application last.
struct PcListWindow::Parts {
  std::unique_ptr<QGuiApplication> app;  // null when the process already had one
  std::unique_ptr<QQmlEngine> engine;
  std::unique_ptr<WindowHost> host;
  std::unique_ptr<gui::AppearanceWatcher> appearance;
  std::unique_ptr<PairDialogModel> pairing;
  std::unique_ptr<QQuickWindow> window;
  // Holds a reference to the window and uses the engine, so it is declared last and goes first.
  std::unique_ptr<DialogQueue> dialogs;
};

namespace {

// Converts to QObject* first, so objects of different classes reach QML under one metatype.
QVariant as_variant(QObject* object) { return QVariant::fromValue(object); }

}  // namespace

PcListWindow::PcListWindow(std::unique_ptr<Parts> parts)
    : parts_(std::move(parts)), devices_(std::make_shared<DeviceListModel>()) {
  // Gives the window an empty list to bind to until the host sets its own.
  parts_->window->setProperty("devices", as_variant(devices_.get()));
}

PcListWindow::~PcListWindow() {
  // Dialogs close without calling their handlers; the window's bindings refer to the
  // model and the host, so it goes before them.
  parts_->dialogs.reset();
  // Reset by hand because devices_ is declared after parts_ and would otherwise be destroyed
  // before the window that shows it.
  parts_->window.reset();
}

Result<std::unique_ptr<PcListWindow>> PcListWindow::create() {
  auto app = gui::start_application();
  if (!app) return std::unexpected(app.error());
  auto parts = std::make_unique<Parts>();
  // May be null on success too, when the process already had an application.
  parts->app = std::move(*app);
  parts->engine = std::make_unique<QQmlEngine>();
  // Comes before any QML is loaded, because Qt Quick Controls cannot change its style afterwards.
  gui::select_style(*parts->engine);
  parts->host = std::make_unique<WindowHost>();
  parts->appearance = std::make_unique<gui::AppearanceWatcher>();
  parts->pairing = std::make_unique<PairDialogModel>();
  // The unique_ptr deletes this object, so the QML engine must not collect it as garbage.
  QQmlEngine::setObjectOwnership(parts->pairing.get(), QQmlEngine::CppOwnership);
  // The name has to be the one show_code() puts into the image source, or the engine finds no
  // provider for it.
  parts->engine->addImageProvider(PairDialogModel::provider_name, parts->pairing->image_provider());

  QQmlComponent component(parts->engine.get(), QUrl("qrc:/tavolet/window/PcListWindow.qml"));
  QObject* root = component.createWithInitialProperties({
      {"host", as_variant(parts->host.get())},
      {"pairing", as_variant(parts->pairing.get())},
      {"dark", parts->appearance->dark()},
  });
  if (!root) return fail("cannot build the window: " + component.errorString().trimmed().toStdString());
  auto* window = qobject_cast<QQuickWindow*>(root);
  if (!window) {
    // Nothing owns the root element yet, so it is deleted here.
    delete root;
    return fail("cannot build the window: its root element is not a window");
  }
  QQmlEngine::setObjectOwnership(window, QQmlEngine::CppOwnership);
  parts->window.reset(window);
  // The first value went in at creation; this carries later changes. With the window as context,
  // the connection ends when the window is destroyed.
  QObject::connect(parts->appearance.get(), &gui::AppearanceWatcher::dark_changed, window,
                   [window](bool dark) { window->setProperty("dark", dark); });
  parts->dialogs = std::make_unique<DialogQueue>(*parts->engine, *window);

  return std::unique_ptr<PcListWindow>(new PcListWindow(std::move(parts)));
}

void PcListWindow::set_devices(std::shared_ptr<DeviceListModel> model) {
  // Null stands for an empty list, so devices() never returns null.
  if (!model) model = std::make_shared<DeviceListModel>();
  QQmlEngine::setObjectOwnership(model.get(), QQmlEngine::CppOwnership);
  parts_->window->setProperty("devices", as_variant(model.get()));
  devices_ = std::move(model);  // the old model goes only once the window let go of it
}

void PcListWindow::set_devices(std::vector<DeviceEntry> entries) {
  set_devices(std::make_shared<DeviceListModel>(std::move(entries)));
}

void PcListWindow::set_pair_new_device(std::function<void()> handler) {
  parts_->host->on_pair_new_device = std::move(handler);
}

void PcListWindow::set_remove_device(std::function<void(const std::string& id)> handler) {
  parts_->host->on_remove_device = std::move(handler);
}

PairDialogModel& PcListWindow::pairing() { return *parts_->pairing; }

Result<void> PcListWindow::show_dialog(DialogText text, std::function<void(bool accepted)> closed) {
  // On an error closed is not called. A dialog that was queued and then cannot be built reports
  // false instead.
  return parts_->dialogs->show(std::move(text), std::move(closed));
}

Result<void> PcListWindow::run() {
  QQuickWindow* window = parts_->window.get();
  std::optional<QString> graphics_error;
  // Qt Quick ends the process itself on a graphics failure unless something is connected to this
  // signal.
  auto watch = QObject::connect(window, &QQuickWindow::sceneGraphError, window,
                                [&graphics_error, window](QQuickWindow::SceneGraphError, const QString& message) {
                                  if (!graphics_error) graphics_error = message;
                                  window->close();
                                  // Status 0, because the failure is reported through
                                  // graphics_error, which is checked before the status.
                                  QCoreApplication::exit(0);
                                });
  window->show();
  int status = QGuiApplication::exec();
  window->hide();
  // The lambda refers to the local graphics_error, so the connection must not outlive this call.
  QObject::disconnect(watch);

  if (graphics_error) return fail("cannot show the window: " + graphics_error->trimmed().toStdString());
  if (status != 0) return fail("the window's event loop ended with status " + std::to_string(status));
  return {};
}

}  // namespace tavolet

#include "app/window/pc_list_window_test_access.hpp"

namespace tavolet {

// Reaches parts_ as a friend of the class; the window stays owned by it.
QQuickWindow* PcListWindowTestAccess::window(PcListWindow& window) { return window.parts_->window.get(); }

}  // namespace tavolet
