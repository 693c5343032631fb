// tavolet-desktop with controls for tests; built only with the tests, never
// installed. It takes no arguments either; the environment drives it:
//   TAVOLET_TEST_CLOSE_FILE=<path>    closes the window once <path> exists, as a user would
//   TAVOLET_TEST_DARK=1               switches the application palette to dark after start
//   TAVOLET_TEST_CODE_LIFETIME_MS=<n> pairing codes expire after <n> ms instead of 5 minutes
//   TAVOLET_TEST_COMMAND_FILE=<path>  runs the commands appended to <path>, one a line:
//     "<n> state"               what the window shows (rows, empty-state message, dialog,
//                               pairing dialog; for each text that may quote a phone,
//                               whether it is drawn as written: "..._as_written")
//     "<n> click-remove <row>"  clicks that row's "Remove" (scrolled into view first)
//     "<n> click-pair"          clicks "+ Pair New Device"
//     "<n> click <text>"        clicks the open dialog's (or pairing dialog's) button with that text
//     "<n> key <escape|return|tab>" presses that key
//     "<n> pair-cancel"         the pairing dialog's Cancel as the model hears it, whatever
//                               the dialog shows by then (a click that came just before a
//                               change of phase)
//   and answers each on stderr: "test-hook: reply <n> <JSON>" (an error as {"error":...}),
//   one command at a time, in file order. "state" answers after the next frame, so the
//   rows it reports are the ones the list view has rebuilt for the model's last change.
// After the first frame of the active window it writes "test-hook: window shown at X,Y WxH"
// to stderr.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPalette>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QTimer>
#include <QAccessible>

#include "app/desktop.hpp"
#include "app/window/pc_list_window.hpp"
#include "app/window/pair_dialog_model.hpp"
#include "app/window/pc_list_window_test_access.hpp"

namespace {

using tavolet::PcListWindow;

void report(const std::string& line) {
  std::fprintf(stderr, "test-hook: %s\n", line.c_str());
  std::fflush(stderr);
}

QPoint centre_of(const QQuickItem* item) {
  return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).center().toPoint();
}

QJsonObject error(const QString& text) { return {{"error", text}}; }

// Whether a text item draws its text as written, not as markup: its natural width is
// that of a plain-text item laid out as it is (font, wrapping, width) with its text. Markup taken as such (tags gone,
// another font or size) gives another width.
bool drawn_as_written(const QQuickItem* item) {
  QQmlEngine* engine = item ? qmlEngine(item) : nullptr;
  if (!engine) return false;
  QQmlComponent component(engine);
  component.setData("import QtQuick\nText { textFormat: Text.PlainText }", QUrl());
  std::unique_ptr<QObject> probe(component.create());
  auto* plain = qobject_cast<QQuickItem*>(probe.get());
  if (!plain) return false;
  for (const char* name : {"font", "wrapMode", "elide", "maximumLineCount", "width", "text"})
    plain->setProperty(name, item->property(name));
  const qreal natural =
      item->implicitWidth() - item->property("leftPadding").toReal() - item->property("rightPadding").toReal();
  return std::abs(natural - plain->implicitWidth()) < 0.5;
}

class Commands {
 public:
  Commands(PcListWindow& window, QQuickWindow* quick) : window_(window), quick_(quick) {}

  using Reply = std::function<void(const QJsonObject&)>;

  void run(const QString& verb, const QString& argument, Reply reply) {
    if (verb == "state") return after_next_frame([this, reply] { reply(state()); });
    if (verb == "click-remove") return reply(click_remove(argument.toInt()));
    if (verb == "click-pair") return reply(click_pair());
    if (verb == "click") return reply(click_button(argument));
    if (verb == "key") return reply(key(argument));
    if (verb == "pair-cancel") {
      window_.pairing().cancel();
      return reply({{"ok", true}});
    }
    reply(error("unknown command " + verb));
  }

 private:
  QQuickItem* list() const { return quick_->findChild<QQuickItem*>("deviceList"); }

  // A model change reaches the list's delegates at the view's next polish, which runs
  // before the next frame is drawn.
  void after_next_frame(std::function<void()> then) {
    QObject::connect(quick_, &QQuickWindow::frameSwapped, quick_, std::move(then), Qt::SingleShotConnection);
    quick_->update();
  }

  QQuickItem* row(int index) const {
    QQuickItem* found = nullptr;
    QMetaObject::invokeMethod(list(), "itemAtIndex", Q_RETURN_ARG(QQuickItem*, found), Q_ARG(int, index));
    return found;
  }

  QObject* dialog() const {
    for (QObject* candidate : quick_->findChildren<QObject*>("alertDialog"))
      if (candidate->property("opened").toBool()) return candidate;
    return nullptr;
  }

  QObject* pair_dialog() const {
    QObject* found = quick_->findChild<QObject*>("pairDialog");
    return found && found->property("opened").toBool() ? found : nullptr;
  }

  // The open dialog's buttons, left to right; the pairing dialog's when no other is open.
  std::vector<QQuickItem*> dialog_buttons() const {
    std::vector<QQuickItem*> buttons;
    QObject* open = dialog();
    if (!open) open = pair_dialog();
    if (!open) return buttons;
    auto* footer = open->property("footer").value<QQuickItem*>();
    if (!footer) return buttons;
    for (QQuickItem* item : footer->findChildren<QQuickItem*>())
      if (item->inherits("QQuickAbstractButton") && item->isVisible()) buttons.push_back(item);
    std::sort(buttons.begin(), buttons.end(),
              [](QQuickItem* a, QQuickItem* b) { return centre_of(a).x() < centre_of(b).x(); });
    return buttons;
  }

  QJsonObject state() const {
    list()->ensurePolished();
    QJsonObject out;
    const auto& entries = window_.devices()->entries();
    QJsonArray rows;
    for (int i = 0; i < static_cast<int>(entries.size()); ++i) {
      QJsonObject shown;
      if (QQuickItem* built = row(i)) {
        auto* name = built->findChild<QQuickItem*>("nameLine");
        auto* detail = built->findChild<QQuickItem*>("detailLine");
        shown["name"] = name->property("text").toString();
        shown["detail"] = detail->property("text").toString();
        shown["one_line"] = name->property("lineCount").toInt() == 1 && detail->property("lineCount").toInt() == 1;
        shown["name_as_written"] = drawn_as_written(name);
        shown["detail_as_written"] = drawn_as_written(detail);
        shown["name_elided"] = name->property("truncated").toBool();
      } else {
        shown["name"] = QString::fromStdString(entries[static_cast<std::size_t>(i)].name);
        shown["detail"] = QString::fromStdString(entries[static_cast<std::size_t>(i)].detail);
        shown["built"] = false;
      }
      rows.append(shown);
    }
    out["rows"] = rows;
    out["count"] = list()->property("count").toInt();
    out["empty_message"] = quick_->findChild<QQuickItem*>("emptyMessage")->isVisible();
    if (QObject* open = dialog()) {
      QJsonArray buttons;
      for (QQuickItem* button : dialog_buttons()) buttons.append(button->property("text").toString());
      QQuickItem* focused = quick_->activeFocusItem();
      auto* title = open->property("header").value<QQuickItem*>();
      auto* message = open->property("contentItem").value<QQuickItem*>();
      out["dialog"] = QJsonObject{
          {"title", open->property("title").toString()},
          {"message", open->property("message").toString()},
          {"title_as_written", drawn_as_written(title)},
          {"message_as_written", drawn_as_written(message)},
          {"modal", open->property("modal").toBool()},
          {"buttons", buttons},
          {"focused", focused ? focused->property("text").toString() : QString()},
      };
    } else {
      out["dialog"] = QJsonValue::Null;
    }
    out["pair"] = pair_state();
    return out;
  }

  // A part of the pairing dialog by its object name.
  QQuickItem* pair_part(QObject* open, const char* name) const {
    auto* content = open->property("contentItem").value<QQuickItem*>();
    return content ? content->findChild<QQuickItem*>(name) : nullptr;
  }

  static QString accessible_name(QQuickItem* item) {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(item);
    return accessible ? accessible->text(QAccessible::Name) : QString();
  }

  QJsonValue pair_state() const {
    QObject* open = pair_dialog();
    if (!open) return QJsonValue::Null;
    const auto& model = window_.pairing();
    QJsonArray buttons;
    for (QQuickItem* button : dialog_buttons()) buttons.append(button->property("text").toString());
    QQuickItem* focused = quick_->activeFocusItem();
    QJsonObject out{
        {"phase", model.phase()},
        {"code", model.code()},
        {"buttons", buttons},
        {"focused", focused ? focused->property("text").toString() : QString()},
    };
    for (const auto& [member, name] : {std::pair{"heading", "pairHeading"}, std::pair{"time_left", "pairTimeLeft"},
                                      std::pair{"question", "pairQuestion"}, std::pair{"status", "pairStatus"}}) {
      QQuickItem* part = pair_part(open, name);
      out[member] = part && part->isVisible() ? part->property("text").toString() : QString();
      if (QString(member) == "status") {
        out["status_name"] = part ? accessible_name(part) : QString();
        out["status_as_written"] = drawn_as_written(part);
      }
    }
    QQuickItem* qr = pair_part(open, "pairQr");
    if (qr && qr->isVisible()) {
      const QRectF at = qr->mapRectToScene(QRectF(0, 0, qr->width(), qr->height()));
      out["qr"] = QJsonObject{{"x", at.x()}, {"y", at.y()}, {"width", at.width()}, {"height", at.height()},
                              {"loaded", qr->property("status").toInt() == 1 /* Image.Ready */},
                              {"name", accessible_name(qr)}};
    } else {
      out["qr"] = QJsonValue::Null;
    }
    return out;
  }

  QJsonObject click_pair() {
    auto* button = quick_->findChild<QQuickItem*>("pairButton");
    if (!button) return error("no pair button");
    QTest::mouseClick(quick_, Qt::LeftButton, {}, centre_of(button));
    return {{"ok", true}};
  }

  // The row is looked up, and clicked, where the view lays it out for the model as it is now.
  QJsonObject click_remove(int index) {
    list()->ensurePolished();
    QMetaObject::invokeMethod(list(), "positionViewAtIndex", Q_ARG(int, index), Q_ARG(int, 0 /* Beginning */));
    list()->ensurePolished();
    QQuickItem* built = row(index);
    if (!built) return error("no row " + QString::number(index));
    QTest::mouseClick(quick_, Qt::LeftButton, {}, centre_of(built->findChild<QQuickItem*>("removeButton")));
    return {{"ok", true}};
  }

  QJsonObject click_button(const QString& text) {
    for (QQuickItem* button : dialog_buttons()) {
      if (button->property("text").toString() != text) continue;
      QTest::mouseClick(quick_, Qt::LeftButton, {}, centre_of(button));
      return {{"ok", true}};
    }
    return error("no dialog button " + text);
  }

  QJsonObject key(const QString& name) {
    if (name == "escape") QTest::keyClick(quick_, Qt::Key_Escape);
    else if (name == "return") QTest::keyClick(quick_, Qt::Key_Return);
    else if (name == "tab") QTest::keyClick(quick_, Qt::Key_Tab);
    else return error("unknown key " + name);
    return {{"ok", true}};
  }

  PcListWindow& window_;
  QQuickWindow* quick_;
};

void follow_command_file(PcListWindow& window, QQuickWindow* quick, const QString& path) {
  struct Follower {
    explicit Follower(Commands c) : commands(std::move(c)) {}

    Commands commands;
    qint64 done = 0;
    std::deque<QStringList> pending;
    bool running = false;

    void next() {
      if (running || pending.empty()) return;
      QStringList words = std::move(pending.front());
      pending.pop_front();
      const QString id = words.takeFirst();
      const QString verb = words.takeFirst();
      running = true;
      commands.run(verb, words.join(' '), [this, id](const QJsonObject& reply) {
        report("reply " + id.toStdString() + " " + QJsonDocument(reply).toJson(QJsonDocument::Compact).toStdString());
        running = false;
        next();
      });
    }
  };
  auto follower = std::make_shared<Follower>(Commands(window, quick));
  auto* poll = new QTimer(quick);
  QObject::connect(poll, &QTimer::timeout, quick, [follower, path] {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(follower->done)) return;
    const QByteArray fresh = file.readAll();
    qsizetype start = 0;
    for (qsizetype end; (end = fresh.indexOf('\n', start)) >= 0; start = end + 1) {
      QStringList words = QString::fromUtf8(fresh.mid(start, end - start)).trimmed().split(' ');
      if (words.size() >= 2) follower->pending.push_back(std::move(words));
    }
    follower->done += start;
    follower->next();
  });
  poll->start(20);
}

void install_test_controls(PcListWindow& window) {
  QQuickWindow* quick = tavolet::PcListWindowTestAccess::window(window);

  if (qgetenv("TAVOLET_TEST_DARK") == "1") {
    QTimer::singleShot(0, quick, [] {
      QPalette dark(QColor("#323232"));
      dark.setColor(QPalette::Window, QColor("#262626"));
      QGuiApplication::setPalette(dark);
    });
  }

  // On an X server without a window manager nothing gives the window the keyboard
  // focus, which its shortcuts need: it asks for it, as a click on it would.
  auto reported = std::make_shared<bool>(false);
  QObject::connect(quick, &QQuickWindow::frameSwapped, quick, [quick, reported] {
    if (*reported) return;
    if (!quick->isActive()) {
      quick->requestActivate();
      quick->update();
      return;
    }
    *reported = true;
    QRect at = quick->geometry();
    report("window shown at " + std::to_string(at.x()) + "," + std::to_string(at.y()) + " " +
           std::to_string(at.width()) + "x" + std::to_string(at.height()));
  });

  QString close_file = QString::fromLocal8Bit(qgetenv("TAVOLET_TEST_CLOSE_FILE"));
  if (!close_file.isEmpty()) {
    auto* poll = new QTimer(quick);
    QObject::connect(poll, &QTimer::timeout, quick, [quick, close_file] {
      if (QFileInfo::exists(close_file)) quick->close();
    });
    poll->start(20);
  }

  QString command_file = QString::fromLocal8Bit(qgetenv("TAVOLET_TEST_COMMAND_FILE"));
  if (!command_file.isEmpty()) follow_command_file(window, quick, command_file);
}

}  // namespace

int main() {
  tavolet::desktop::Hooks hooks;
  hooks.window_created = install_test_controls;
  if (QByteArray lifetime = qgetenv("TAVOLET_TEST_CODE_LIFETIME_MS"); !lifetime.isEmpty())
    hooks.pairing.code_lifetime = std::chrono::milliseconds(lifetime.toLongLong());
  return tavolet::desktop::run(hooks);
}
