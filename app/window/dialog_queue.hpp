#pragma once
// Modal dialogs over the paired-devices window (AlertDialog.qml), one at a time: a
// dialog asked for while another is open waits until that one closes. Belongs to the
// UI thread.
#include <deque>
#include <functional>
#include <string>

#include <QObject>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>

#include "core/util/error.hpp"

namespace tavolet {

struct DialogText {
  std::string title;
  std::string message;
  std::string accept;  // the accepting button's text; empty: a dialog with OK only
};

class DialogQueue : public QObject {
  Q_OBJECT

 public:
  DialogQueue(QQmlEngine& engine, QQuickWindow& window);
  ~DialogQueue() override;

  // `closed(true)` once the accepting button was used, `closed(false)` for Cancel,
  // Escape, Return or OK. Fails when the dialog cannot be built; nothing is shown then.
  Result<void> show(DialogText text, std::function<void(bool accepted)> closed);

 private slots:
  void on_finished(bool accepted);

 private:
  struct Waiting {
    DialogText text;
    std::function<void(bool)> closed;
  };
  // Takes next.closed only when the dialog opens.
  Result<void> open(Waiting& next);

  QQuickWindow& window_;
  QQmlComponent component_;
  std::deque<Waiting> waiting_;
  QPointer<QObject> current_;
  std::function<void(bool)> current_closed_;
};

}  // namespace tavolet
