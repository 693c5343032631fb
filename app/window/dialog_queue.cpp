/*
 * Builds each dialog from one QML component and shows it over the window. A request goes straight
 * to open() when no dialog is current, else into waiting_; on_finished() then retires the current
 * dialog, reports its answer and opens the next in order of arrival.
 */
#include "app/window/dialog_queue.hpp"

#include <utility>

#include <QQuickItem>
#include <QString>
#include <QUrl>

namespace tavolet {
namespace {

QString to_qstring(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

DialogQueue::DialogQueue(QQmlEngine& engine, QQuickWindow& window)
    : window_(window), component_(&engine, QUrl("qrc:/tavolet/window/AlertDialog.qml")) {}

DialogQueue::~DialogQueue() {
  // Quietly: no handler runs for a dialog that goes away with the window.
  if (current_) current_->disconnect(this);
  // If the dialog was already destroyed with the window's content, the QPointer is null and this
  // does nothing.
  delete current_.data();
}

Result<void> DialogQueue::show(DialogText text, std::function<void(bool accepted)> closed) {
  if (component_.isError())
    return fail("cannot build the dialog: " + component_.errorString().trimmed().toStdString());
  Waiting next{std::move(text), std::move(closed)};
  if (current_) {
    waiting_.push_back(std::move(next));
    return {};
  }
  return open(next);
}

Result<void> DialogQueue::open(Waiting& next) {
  QObject* dialog = component_.createWithInitialProperties({
      {"parent", QVariant::fromValue(window_.contentItem())},
      {"title", to_qstring(next.text.title)},
      {"message", to_qstring(next.text.message)},
      {"acceptText", to_qstring(next.text.accept)},
  });
  if (!dialog) return fail("cannot build the dialog: " + component_.errorString().trimmed().toStdString());
  QQmlEngine::setObjectOwnership(dialog, QQmlEngine::CppOwnership);
  dialog->setParent(window_.contentItem());
  // The dialog is known here just as a QObject, so its signal is looked up by name at run time.
  connect(dialog, SIGNAL(finished(bool)), this, SLOT(on_finished(bool)));
  current_ = dialog;
  current_closed_ = std::move(next.closed);
  QMetaObject::invokeMethod(dialog, "open");
  return {};
}

void DialogQueue::on_finished(bool accepted) {
  // Deferred, since this slot runs inside the dialog's own signal.
  if (current_) current_->deleteLater();
  current_ = nullptr;
  // Emptied before the call: the handler may call show(), which finds current_ null, opens at once
  // and stores its own handler here.
  auto closed = std::exchange(current_closed_, {});
  if (closed) closed(accepted);
  // A dialog the handler asked for has opened already; the others wait their turn.
  while (!current_ && !waiting_.empty()) {
    Waiting next = std::move(waiting_.front());
    waiting_.pop_front();
    // A failed open() leaves next.closed in place, so a caller whose show() had succeeded still
    // gets an answer.
    if (!open(next) && next.closed) next.closed(false);
  }
}

}  // namespace tavolet
