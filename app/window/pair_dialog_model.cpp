/*
 * Holds the pairing dialog's state as properties for QML to read. The host's calls move the phase
 * and emit changed(); the buttons come back through the invokable methods to the host's handlers,
 * which decide what happens next, as no button closes the dialog by itself. The QR image travels
 * apart from the properties, through a store shared with the image provider.
 */
#include "app/window/pair_dialog_model.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include <QQuickImageProvider>

namespace tavolet {

// Locked on both sides because Qt Quick may request images on a thread other than the UI thread.
struct PairQrStore {
  std::mutex mutex;
  QImage qr;
};

namespace {

class QrProvider : public QQuickImageProvider {
 public:
  explicit QrProvider(std::weak_ptr<PairQrStore> store)
      : QQuickImageProvider(QQuickImageProvider::Image), store_(std::move(store)) {}

  QImage requestImage(const QString&, QSize* size, const QSize&) override {
    QImage image;
    if (auto store = store_.lock()) {
      std::lock_guard lock(store->mutex);
      image = store->qr;
    }
    if (size) *size = image.size();
    return image;
  }

 private:
  // Weak, because the engine owns the provider and can outlive the model; requests after that get
  // an empty image.
  std::weak_ptr<PairQrStore> store_;
};

}  // namespace

PairDialogModel::PairDialogModel(QObject* parent) : QObject(parent), store_(std::make_shared<PairQrStore>()) {
  clock_.setInterval(250);
  connect(&clock_, &QTimer::timeout, this, [this] { tick(); });
}

PairDialogModel::~PairDialogModel() = default;

QQuickImageProvider* PairDialogModel::image_provider() { return new QrProvider(store_); }

void PairDialogModel::show_code(const QString& code, const QImage& qr,
                                std::chrono::system_clock::time_point expires_at) {
  {
    std::lock_guard lock(store_->mutex);
    store_->qr = qr;
  }
  open_ = true;
  phase_ = "pairing";
  code_ = code;
  // The number makes the source differ for each code, qr/1 and then qr/2, so QML loads the new
  // image instead of keeping the old one. The image is already in the store by the time changed()
  // announces the source.
  qr_source_ = QString("image://%1/qr/%2").arg(provider_name).arg(++serial_);
  qr_size_ = qr.width();
  status_.clear();
  expires_at_ = expires_at;
  tick();
  clock_.start();
  emit changed();
}

void PairDialogModel::show_status(const QString& status) {
  status_ = status;
  emit changed();
}

void PairDialogModel::show_question(const QString& question) {
  if (!open_) return;
  phase_ = "question";
  question_ = question;
  answered_ = false;
  emit changed();
}

void PairDialogModel::end_question() {
  if (phase_ != "question") return;
  answered_ = true;
  emit changed();
}

void PairDialogModel::show_paired(const QString& text) {
  clock_.stop();
  open_ = true;
  phase_ = "paired";
  status_ = text;
  emit changed();
}

void PairDialogModel::show_failed(const QString& message) {
  clock_.stop();
  open_ = true;
  phase_ = "failed";
  status_ = message;
  emit changed();
}

void PairDialogModel::close() {
  clock_.stop();
  open_ = false;
  phase_.clear();
  code_.clear();
  question_.clear();
  {
    std::lock_guard lock(store_->mutex);
    store_->qr = QImage();
  }
  emit changed();
}

void PairDialogModel::tick() {
  // Rounded up and held at zero: 59.2 seconds left gives 60, 0.3 gives 1, and a code 3 seconds
  // past its expiry gives 0. Reaching zero changes no phase here.
  const auto left = std::chrono::ceil<std::chrono::seconds>(expires_at_ - std::chrono::system_clock::now()).count();
  const int seconds = static_cast<int>(std::max<decltype(left)>(left, 0));
  if (seconds == seconds_left_) return;
  seconds_left_ = seconds;
  emit seconds_left_changed();
}

void PairDialogModel::cancel() {
  // Called through a copy, so a handler that sets new handlers does not destroy itself while
  // running.
  if (auto handler = handlers_.cancel) handler();
}

void PairDialogModel::tryAgain() {
  if (auto handler = handlers_.try_again) handler();
}

void PairDialogModel::answer(bool replace) {
  if (phase_ != "question" || answered_) return;
  // Set before the handler runs, so a second press is ignored until show_question() clears it.
  answered_ = true;
  emit changed();
  if (auto handler = handlers_.answer) handler(replace);
}

void PairDialogModel::dismiss() {
  if (!open_) return;
  if (phase_ == "pairing" || phase_ == "question") cancel();
  else if (auto handler = handlers_.close) handler();
}

}  // namespace tavolet
