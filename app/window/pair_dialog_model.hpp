#pragma once
// What the pairing dialog over the paired-devices window shows, set by the host: the
// phase ("pairing" with a code's QR image and the time left, "question" with the
// replacement question, "paired", "failed"), the status line, and the dialog's buttons
// reported back through the handlers. The QR image reaches QML through the image
// provider made by image_provider(). Belongs to the UI thread.
#include <chrono>
#include <functional>
#include <memory>

#include <QImage>
#include <QObject>
#include <QString>
#include <QTimer>

class QQuickImageProvider;

namespace tavolet {

struct PairQrStore;  // the current QR image, shared with the image provider

class PairDialogModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool open READ open NOTIFY changed)
  Q_PROPERTY(QString phase READ phase NOTIFY changed)
  Q_PROPERTY(QString qrSource READ qr_source NOTIFY changed)
  Q_PROPERTY(int qrSize READ qr_size NOTIFY changed)
  Q_PROPERTY(QString status READ status NOTIFY changed)
  Q_PROPERTY(QString question READ question NOTIFY changed)
  Q_PROPERTY(bool answered READ answered NOTIFY changed)
  Q_PROPERTY(int secondsLeft READ seconds_left NOTIFY seconds_left_changed)

 public:
  static constexpr const char* provider_name = "pairing";

  struct Handlers {
    std::function<void()> cancel;     // Cancel, Escape or closing while pairing or asking
    std::function<void()> try_again;  // after a failure
    std::function<void()> close;      // Done after success, Close after a failure
    std::function<void(bool replace)> answer;  // Replace, or Don't Replace
  };

  explicit PairDialogModel(QObject* parent = nullptr);
  ~PairDialogModel() override;

  // For the engine, which takes it; it serves the current QR image as long as this lives.
  QQuickImageProvider* image_provider();
  void set_handlers(Handlers handlers) { handlers_ = std::move(handlers); }

  // Opens the dialog (or keeps it open) on a fresh code: its text and its QR image.
  void show_code(const QString& code, const QImage& qr, std::chrono::system_clock::time_point expires_at);
  void show_status(const QString& status);
  // Asks the question, the pairing's status kept for after it; end_question() once it is
  // over (answered, or its time ran out) until the pairing's outcome comes.
  void show_question(const QString& question);
  void end_question();
  // Opens the dialog again when it was closed.
  void show_paired(const QString& text);
  void show_failed(const QString& message);
  void close();

  bool open() const { return open_; }
  QString phase() const { return phase_; }
  QString code() const { return code_; }  // the code's text, for the test build only
  QString qr_source() const { return qr_source_; }
  int qr_size() const { return qr_size_; }
  QString status() const { return status_; }
  QString question() const { return question_; }
  bool answered() const { return answered_; }
  int seconds_left() const { return seconds_left_; }

  // The dialog's buttons; Escape and closing it call dismiss().
  Q_INVOKABLE void cancel();
  Q_INVOKABLE void tryAgain();
  Q_INVOKABLE void answer(bool replace);
  Q_INVOKABLE void dismiss();

 signals:
  void changed();
  void seconds_left_changed();

 private:
  void tick();

  bool open_ = false;
  QString phase_;
  QString code_;
  QString qr_source_;
  int qr_size_ = 0;
  QString status_;
  QString question_;
  bool answered_ = false;
  int seconds_left_ = 0;
  int serial_ = 0;
  std::chrono::system_clock::time_point expires_at_{};
  QTimer clock_;
  std::shared_ptr<PairQrStore> store_;
  Handlers handlers_;
};

}  // namespace tavolet
