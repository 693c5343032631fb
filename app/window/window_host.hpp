#pragma once
// The object the QML window calls when a button is activated; it forwards to the
// host's handlers, and does nothing for a handler that is not set.
#include <functional>
#include <string>

#include <QObject>
#include <QString>

namespace tavolet {

class WindowHost : public QObject {
  Q_OBJECT

 public:
  std::function<void()> on_pair_new_device;
  std::function<void(const std::string&)> on_remove_device;

 public slots:
  void pair_new_device() {
    // A copy, so that a handler may replace itself while it runs.
    if (auto handler = on_pair_new_device) handler();
  }
  void remove_device(const QString& id) {
    if (auto handler = on_remove_device) handler(id.toStdString());
  }
};

}  // namespace tavolet
