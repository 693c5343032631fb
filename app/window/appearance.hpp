#pragma once
// Follows the system's light or dark appearance while the application runs and
// reports each change. Belongs to the UI thread.
#include <QObject>

namespace tavolet::gui {

class AppearanceWatcher : public QObject {
  Q_OBJECT

 public:
  explicit AppearanceWatcher(QObject* parent = nullptr);
  ~AppearanceWatcher() override;

  bool dark() const { return dark_; }

 signals:
  void dark_changed(bool dark);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void refresh();

  bool dark_ = false;
};

}  // namespace tavolet::gui
