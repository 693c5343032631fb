// The paired-devices window on the offscreen platform: states, rows, handlers,
// appearance, geometry and accessibility, driven the way a user would.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QAccessible>
#include <QGuiApplication>
#include <QPalette>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QtQuickTest/quicktest.h>

#include "app/window/pc_list_window.hpp"
#include "app/window/pc_list_window_test_access.hpp"

namespace tavolet {
namespace {

constexpr int wait_ms = 10000;  // ms; a generous deadline for polling, not a sleep

// Compared in full by the empty-state and accessibility tests, so the line break is part of the
// expected text. The layout test relies on it too when it expects room for two lines.
const std::string empty_message =
    "No paired devices. Click '+ Pair New Device' to get started.\nInstall Tavolet on your phone first.";

// Maps the item's own rectangle into scene coordinates, so that items with different parents can
// be compared directly. QRectF edges are plain sums: a left of 20 and a width of 480 give a right
// of 500, with no off-by-one as in QRect.
QRectF scene_rect(const QQuickItem* item) {
  return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
}

// The item must not be null. A property that does not exist reads as an empty string, so a wrong
// item shows up as a failed comparison.
std::string text_of(const QQuickItem* item) { return item->property("text").toString().toStdString(); }

QColor colour_of(const QObject* object, const char* property = "color") {
  return object->property(property).value<QColor>();
}

// Gives each test a fresh, exposed window with an empty list. `quick_` is borrowed through the
// test access class and belongs with `window_`, so nothing may use it once TearDown has reset that
// pointer.
class WindowTest : public ::testing::Test {
 protected:
  // The palette belongs to the whole application, so it is set before the window is created;
  // otherwise the starting colours would depend on what ran earlier. Waiting for exposure and then
  // for polish means that clicks reach the window and geometry is final when the test body begins.
  // A fatal failure here makes googletest skip the body.
  void SetUp() override {
    QGuiApplication::setPalette(QPalette(QColor("#F0F0F0")));
    auto created = PcListWindow::create();
    ASSERT_TRUE(created) << created.error().message;
    window_ = std::move(*created);
    quick_ = PcListWindowTestAccess::window(*window_);
    quick_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(quick_, wait_ms));
    settle();
  }

  // Also runs when SetUp failed, in which case `window_` may be empty and the reset does nothing.
  // The window goes first, so that restoring the light palette is not one more appearance change
  // for it to handle.
  void TearDown() override {
    window_.reset();
    QGuiApplication::setPalette(QPalette(QColor("#F0F0F0")));
  }

  // Lets bindings and layouts catch up with the last change.
  void settle() { ASSERT_TRUE(QQuickTest::qWaitForPolish(quick_, wait_ms)); }

  // Searches the whole object tree by objectName. A miss is reported as a non-fatal failure and
  // still returns null, which most callers then dereference. Names that occur once per row, such
  // as "nameLine", are ambiguous here and need in_row().
  QQuickItem* item(const char* name) const {
    auto* found = quick_->findChild<QQuickItem*>(name);
    EXPECT_NE(found, nullptr) << "no element named " << name;
    return found;
  }
  QQuickItem* list() const { return item("deviceList"); }
  // Asks the view, not the model, so it also proves that the window is attached to the model under
  // test.
  int row_count() const { return list()->property("count").toInt(); }

  // Returns null when the view has built no item for that index, whether it lies out of range, has
  // not been created yet or is scrolled far out of view. `found` also stays null if the call by
  // name fails.
  QQuickItem* row(int index) const {
    QQuickItem* found = nullptr;
    QMetaObject::invokeMethod(list(), "itemAtIndex", Q_RETURN_ARG(QQuickItem*, found), Q_ARG(int, index));
    return found;
  }
  // Passes a missing row on as null without reporting a failure, which lets shows_rows() call it
  // repeatedly while the view is still building its rows.
  QQuickItem* in_row(int index, const char* name) const {
    QQuickItem* r = row(index);
    return r ? r->findChild<QQuickItem*>(name) : nullptr;
  }
  // isVisible() is the effective visibility: it is also false when a parent of the message is
  // hidden.
  bool message_shown() const { return item("emptyMessage")->isVisible(); }
  std::vector<std::string> page_children() const {
    std::vector<std::string> names;
    for (QQuickItem* child : item("page")->childItems()) names.push_back(child->objectName().toStdString());
    return names;
  }

  // Waits until the list shows exactly these (name, detail) rows, in order.
  ::testing::AssertionResult shows_rows(const std::vector<std::pair<std::string, std::string>>& rows) {
    // A row or line that is not built yet counts as "no match yet" and is tried again. This needs
    // an item for every expected row, so it suits lists that fit in the window and not the one
    // with 2000 rows.
    auto matches = [&] {
      if (row_count() != static_cast<int>(rows.size())) return false;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        auto* name = in_row(static_cast<int>(i), "nameLine");
        auto* detail = in_row(static_cast<int>(i), "detailLine");
        if (!name || !detail || text_of(name) != rows[i].first || text_of(detail) != rows[i].second) return false;
      }
      return true;
    };
    // qWaitFor keeps processing events between tries, which is what lets the view create its
    // items. The failure text gives row counts only, so equal counts there mean that some name or
    // detail differed.
    if (QTest::qWaitFor(matches, wait_ms)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "list shows " << row_count() << " rows, expected " << rows.size();
  }

  // Sends a press and release to the window at the target's centre, so whatever lies on top at
  // that point receives it, as with a real mouse. The assertion leaves only this helper: the
  // calling test goes on after a null target.
  void click(QQuickItem* target) {
    ASSERT_NE(target, nullptr);
    QTest::mouseClick(quick_, Qt::LeftButton, {}, scene_rect(target).center().toPoint());
  }

  std::unique_ptr<PcListWindow> window_;
  QQuickWindow* quick_ = nullptr;
};

TEST_F(WindowTest, OpensFixedAt520By400WithItsTitle) {
  EXPECT_EQ(quick_->size(), QSize(520, 400));
  // Equal minimum and maximum sizes are what keep the user from resizing the window.
  EXPECT_EQ(quick_->minimumSize(), QSize(520, 400));
  EXPECT_EQ(quick_->maximumSize(), QSize(520, 400));
  EXPECT_EQ(quick_->title().toStdString(), "Tavolet — Paired Devices");
  EXPECT_EQ(text_of(item("title")), "Paired Devices");
  EXPECT_EQ(text_of(item("pairButton")), "+ Pair New Device");
}

TEST_F(WindowTest, EmptyStateShowsTheGreyMessageAndAnEmptyList) {
  EXPECT_TRUE(message_shown());
  EXPECT_EQ(text_of(item("emptyMessage")), empty_message);
  EXPECT_EQ(colour_of(item("emptyMessage")), QColor("#888888"));
  EXPECT_EQ(row_count(), 0);
}

TEST_F(WindowTest, PairButtonWithoutHandlerChangesNothing) {
  click(item("pairButton"));
  QCoreApplication::processEvents();
  EXPECT_TRUE(message_shown());
  EXPECT_EQ(row_count(), 0);
  EXPECT_TRUE(quick_->isVisible());
}

// The second handler must replace the first, not join it. The counts are read straight after the
// click without polling, so the handler has to run while the click is being delivered.
TEST_F(WindowTest, PairButtonCallsTheLatestHandlerOncePerClick) {
  int first = 0, second = 0;
  window_->set_pair_new_device([&] { ++first; });
  window_->set_pair_new_device([&] { ++second; });
  click(item("pairButton"));
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

TEST_F(WindowTest, RowsFollowEveryWayOfSettingTheList) {
  // DeviceEntry is written as id, detail, name, while shows_rows() takes name, then detail. The
  // same texts therefore appear in swapped order in `shown`.
  const std::vector<DeviceEntry> two = {{"id-1", "Pixel 8 · paired 2024-05-01", "Alice's phone"},
                                        {"id-2", "Galaxy S23", "Bob's phone"}};
  const std::vector<std::pair<std::string, std::string>> shown = {{"Alice's phone", "Pixel 8 · paired 2024-05-01"},
                                                                   {"Bob's phone", "Galaxy S23"}};
  struct Case {
    const char* how;
    std::function<void(PcListWindow&)> fill;
    std::function<void(PcListWindow&)> empty;
  };
  const Case cases[] = {
      {"replace the list", [&](PcListWindow& w) { w.set_devices(two); },
       [](PcListWindow& w) { w.set_devices(std::vector<DeviceEntry>{}); }},
      {"replace the model's rows", [&](PcListWindow& w) { w.devices()->replace(two); },
       [](PcListWindow& w) { w.devices()->replace({}); }},
      {"insert and remove rows",
       [&](PcListWindow& w) {
         // Both inserts go to index 0, so the second entry goes in first: [two[1]] and then
         // [two[0], two[1]].
         ASSERT_TRUE(w.devices()->insert(0, two[1]));
         ASSERT_TRUE(w.devices()->insert(0, two[0]));
       },
       [](PcListWindow& w) {
         // Removes from the back. After remove(0) the remaining row would move to index 0, and
         // remove(1) would no longer name a row.
         ASSERT_TRUE(w.devices()->remove(1));
         ASSERT_TRUE(w.devices()->remove(0));
       }},
      {"a shared model set by the host",
       [&](PcListWindow& w) {
         // The model is handed over while empty and filled afterwards, so the rows can appear only
         // if the window listens to it. The local reference ends with this lambda; emptying the
         // list later relies on the window still holding the model.
         auto model = std::make_shared<DeviceListModel>();
         w.set_devices(model);
         model->append(two[0]);
         model->append(two[1]);
       },
       [](PcListWindow& w) { w.devices()->replace({}); }},
  };
  // All cases share one window, so each must leave the list empty for the next: inserting at index
  // 0 gives the expected two rows only when none are left over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    c.fill(*window_);
    EXPECT_TRUE(shows_rows(shown));
    // Polled apart from the rows, since the message's visibility may be updated a little later
    // than the list.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !message_shown(); }, wait_ms));
    c.empty(*window_);
    EXPECT_TRUE(shows_rows({}));
    EXPECT_TRUE(QTest::qWaitFor([&] { return message_shown(); }, wait_ms));
  }
}

TEST_F(WindowTest, ChangedRowShowsItsNewTextAndPassesItsNewId) {
  window_->set_devices(std::vector<DeviceEntry>{{"old", "old detail", "Old name"}});
  ASSERT_TRUE(shows_rows({{"Old name", "old detail"}}));
  ASSERT_TRUE(window_->devices()->set_row(0, {"new", "new detail", "New name"}));
  EXPECT_TRUE(shows_rows({{"New name", "new detail"}}));

  std::vector<std::string> removed;
  window_->set_remove_device([&](const std::string& id) { removed.push_back(id); });
  // The row keeps its place while its id changes from "old" to "new". A button that remembered the
  // id from when its row was built would pass "old" here.
  click(in_row(0, "removeButton"));
  EXPECT_EQ(removed, std::vector<std::string>{"new"});
}

TEST_F(WindowTest, FollowingANewListChangesOnlyTheRowsThatDiffer) {
  const DeviceEntry a{"a", "detail a", "Phone A"}, b{"b", "detail b", "Phone B"}, c{"c", "detail c", "Phone C"};
  const DeviceEntry b_renamed{"b", "detail b", "Phone B, renewed"};
  struct Case {
    const char* what;
    std::vector<DeviceEntry> from, to;
    int inserted, removed, changed, resets;
  };
  // Rows are matched by id. From {a, b} to {a, c} the ids differ, so that is one removal and one
  // insertion, not a change; b with a new name keeps its id and gives a single change. Signals
  // count per row: {a, b} to {} expects two removals, not one covering both.
  const Case cases[] = {
      {"one added at the end", {a, b}, {a, b, c}, 1, 0, 0, 0},
      {"one added first", {b, c}, {a, b, c}, 1, 0, 0, 0},
      {"one gone from the middle", {a, b, c}, {a, c}, 0, 1, 0, 0},
      {"one's text changed", {a, b, c}, {a, b_renamed, c}, 0, 0, 1, 0},
      {"one in place of another", {a, b}, {a, c}, 1, 1, 0, 0},
      {"all gone", {a, b}, {}, 0, 2, 0, 0},
      {"from none", {}, {a, b}, 2, 0, 0, 0},
      {"the same list", {a, b}, {a, b}, 0, 0, 0, 0},
      {"reordered", {a, b}, {b, a}, -1, -1, -1, 1},  // anything, then one reset
  };
  auto shown = [](const std::vector<DeviceEntry>& entries) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& e : entries) rows.emplace_back(e.name, e.detail);
    return rows;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    window_->set_devices(c.from);
    ASSERT_TRUE(shows_rows(shown(c.from)));
    // Taken before the model follows the new list, to be compared by address afterwards. It is
    // null when the case starts from an empty list, and the check below leaves such cases out.
    QQuickItem* first = row(0);
    auto model = window_->devices();
    // The spies are attached after the starting list is in place, so its own signals are not
    // counted.
    QSignalSpy inserted(model.get(), &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(model.get(), &QAbstractItemModel::rowsRemoved);
    QSignalSpy changed(model.get(), &QAbstractItemModel::dataChanged);
    QSignalSpy resets(model.get(), &QAbstractItemModel::modelReset);

    model->follow(c.to);
    EXPECT_EQ(model->entries(), c.to);
    EXPECT_TRUE(shows_rows(shown(c.to)));
    EXPECT_EQ(resets.count(), c.resets);
    // A reordering may emit row signals before it falls back to the reset, so its -1 counts are
    // placeholders that are not compared.
    if (c.resets) continue;
    EXPECT_EQ(inserted.count(), c.inserted);
    EXPECT_EQ(removed.count(), c.removed);
    EXPECT_EQ(changed.count(), c.changed);
    // Holds where the first id stays first, as in {a, b, c} to {a, c}. For {b, c} to {a, b, c}
    // index 0 belongs to another device, so a different item is right.
    if (!c.from.empty() && !c.to.empty() && c.from[0].id == c.to[0].id) {
      EXPECT_EQ(row(0), first) << "a kept row keeps the item the view built for it";
    }
  }
}

TEST_F(WindowTest, RemoveOnRowTwoPassesOnlyThatRowsId) {
  const struct {
    const char* second_id;
  } cases[] = {{"device-two"}, {""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("id \"") + c.second_id + "\"");
    window_->set_devices(std::vector<DeviceEntry>{{"device-one", "detail one", "Name one"},
                                                  {c.second_id, "detail two", "Name two"}});
    ASSERT_TRUE(shows_rows({{"Name one", "detail one"}, {"Name two", "detail two"}}));
    std::vector<std::string> removed;
    // Set again on each pass, because the handler captures that pass's `removed` by reference and
    // the vector is gone when the pass ends.
    window_->set_remove_device([&](const std::string& id) { removed.push_back(id); });
    click(in_row(1, "removeButton"));
    EXPECT_EQ(removed, std::vector<std::string>{c.second_id});
    EXPECT_EQ(row_count(), 2) << "the window itself never removes a row";
  }
}

TEST_F(WindowTest, RemovingTheLastRowFromTheHandlerBringsTheMessageBack) {
  window_->set_devices(std::vector<DeviceEntry>{{"only", "the detail", "The only phone"}});
  ASSERT_TRUE(shows_rows({{"The only phone", "the detail"}}));
  std::vector<std::string> removed;
  // The handler deletes the very row whose button is still handling its click, so the window has
  // to cope with the row disappearing in the middle of that call.
  window_->set_remove_device([&](const std::string& id) {
    removed.push_back(id);
    ASSERT_TRUE(window_->devices()->remove(0));
  });
  click(in_row(0, "removeButton"));
  EXPECT_EQ(removed, std::vector<std::string>{"only"});
  EXPECT_TRUE(shows_rows({}));
  EXPECT_TRUE(QTest::qWaitFor([&] { return message_shown(); }, wait_ms));
}

TEST_F(WindowTest, PaletteFollowsTheApplicationAppearanceWhileOpen) {
  window_->set_devices(std::vector<DeviceEntry>{{"id", "detail", "name"}});
  ASSERT_TRUE(shows_rows({{"name", "detail"}}));
  struct Expect {
    const char* appearance;
    QColor window_colour;
    QColor background, foreground;
  };
  // The application's colour only selects between two fixed schemes and is not copied: #202124 and
  // #000000 both give #262626, and #ECECEC gives #F0F0F0. Going back to dark shows that the switch
  // works in both directions.
  const Expect cases[] = {
      {"dark", QColor("#202124"), QColor("#262626"), QColor("#F2F2F7")},
      {"light", QColor("#ECECEC"), QColor("#F0F0F0"), QColor("#1C1C1E")},
      {"dark again", QColor("#000000"), QColor("#262626"), QColor("#F2F2F7")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.appearance);
    QGuiApplication::setPalette(QPalette(c.window_colour));
    // Only the background is waited for. The text colours are read at once afterwards, so they
    // must change together with it.
    EXPECT_TRUE(QTest::qWaitFor([&] { return quick_->color() == c.background; }, wait_ms))
        << quick_->color().name().toStdString();
    EXPECT_EQ(colour_of(item("title")), c.foreground);
    EXPECT_EQ(colour_of(in_row(0, "nameLine")), c.foreground);
    EXPECT_EQ(colour_of(in_row(0, "detailLine")), QColor("#888888"));
    EXPECT_EQ(colour_of(item("emptyMessage")), QColor("#888888"));
  }
}

TEST_F(WindowTest, HeaderAndListFollowTheLayoutRules) {
  const QRectF header = scene_rect(item("header"));
  const QRectF title = scene_rect(item("title"));
  const QRectF pair = scene_rect(item("pairButton"));
  const QRectF spacer = scene_rect(item("spacer"));

  EXPECT_EQ(header.topLeft(), QPointF(20, 20));
  EXPECT_EQ(header.width(), 480);
  // The taller of the two elements sets the height, plus 12 of padding above and 12 below. Both
  // are then stretched to the height inside that padding.
  EXPECT_EQ(header.height(), std::max(item("title")->implicitHeight(), item("pairButton")->implicitHeight()) + 24);
  EXPECT_EQ(title.left(), 32) << "page padding 20 + header padding 12";
  EXPECT_EQ(title.top(), 32);
  // The header spans 20 to 500, and 500 less 12 of padding is 488.
  EXPECT_EQ(pair.right(), 488) << "the pair button sits at the header's right edge, inside its padding";
  EXPECT_EQ(title.height(), header.height() - 24);
  EXPECT_EQ(pair.height(), header.height() - 24);
  // The spacer takes up the width left between title and button, with a gap of 10 on each side;
  // this is what pushes the button to the right.
  EXPECT_EQ(spacer.left(), title.right() + 10);
  EXPECT_EQ(spacer.right() + 10, pair.left());
  // Layouts round cells to whole pixels.
  EXPECT_NEAR(title.width(), item("title")->implicitWidth(), 1) << "natural width";
  EXPECT_NEAR(pair.width(), item("pairButton")->implicitWidth(), 1) << "natural width";

  // Empty: message 12 below the header, list 12 below the message down to the padding.
  const QRectF message = scene_rect(item("emptyMessage"));
  EXPECT_EQ(message.top(), header.bottom() + 12);
  EXPECT_EQ(message.left(), 20);
  EXPECT_EQ(message.width(), 480);
  // Two lines of the 12-pixel font cannot take less than 24 pixels.
  EXPECT_GE(message.height(), 2 * 12) << "the message has two lines";
  QRectF list = scene_rect(item("deviceList"));
  EXPECT_EQ(list.top(), message.bottom() + 12);
  EXPECT_EQ(list.left(), 20);
  EXPECT_EQ(list.width(), 480);
  // The window's height of 400 less the page padding of 20.
  EXPECT_EQ(list.bottom(), 380);

  // Listing: the list starts 12 below the header and fills the rest.
  window_->set_devices(std::vector<DeviceEntry>{{"a", "detail a", "Name a"}, {"b", "detail b", "Name b"}});
  ASSERT_TRUE(shows_rows({{"Name a", "detail a"}, {"Name b", "detail b"}}));
  // Hiding the message moves the list up only after another layout pass, hence the polling. `list`
  // is a snapshot and has to be read again afterwards.
  ASSERT_TRUE(QTest::qWaitFor([&] { return scene_rect(item("deviceList")).top() == header.bottom() + 12; }, wait_ms));
  list = scene_rect(item("deviceList"));
  EXPECT_EQ(list.bottom(), 380);
  EXPECT_EQ(list.width(), 480);
}

TEST_F(WindowTest, RowsAre476WideWithTheirTextAndButtonPlaced) {
  window_->set_devices(std::vector<DeviceEntry>{{"a", "detail a", "Name a"}, {"b", "detail b", "Name b"}});
  ASSERT_TRUE(shows_rows({{"Name a", "detail a"}, {"Name b", "detail b"}}));
  const QRectF list = scene_rect(item("deviceList"));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const QRectF r = scene_rect(row(i));
    const QRectF column = scene_rect(in_row(i, "textColumn"));
    const QRectF name = scene_rect(in_row(i, "nameLine"));
    const QRectF detail = scene_rect(in_row(i, "detailLine"));
    const QRectF remove = scene_rect(in_row(i, "removeButton"));
    // The list's 480 less 2 on either side.
    EXPECT_EQ(r.width(), 476);
    EXPECT_EQ(r.left(), list.left() + 2);
    // The taller of text and button, plus 8 of padding above and 8 below.
    EXPECT_EQ(r.height(), std::max(in_row(i, "textColumn")->implicitHeight(),
                                   in_row(i, "removeButton")->implicitHeight()) + 16);
    EXPECT_EQ(remove.right(), r.right() - 8);
    EXPECT_EQ(remove.width(), in_row(i, "removeButton")->implicitWidth());
    EXPECT_EQ(remove.height(), r.height() - 16);
    EXPECT_EQ(column.left(), r.left() + 8);
    // Across the row: 8 of padding, the text column, a gap of 12, the button at its natural width,
    // and 8 of padding again. The column gets what remains: 476 - 8 - 12 - 8 = 448, less the
    // button's width.
    EXPECT_EQ(column.right() + 12, remove.left());
    EXPECT_EQ(column.height(), r.height() - 16);
    EXPECT_EQ(name.left(), column.left() + 12);
    EXPECT_EQ(name.top(), column.top() + 12);
    EXPECT_EQ(name.width(), column.width() - 24);
    EXPECT_EQ(detail.top(), name.bottom() + 10);
    // From top to bottom: 12 of padding, the name, a gap of 10, the detail, 12 of padding.
    EXPECT_EQ(in_row(i, "textColumn")->implicitHeight(), 12 + name.height() + 10 + detail.height() + 12);
  }
  EXPECT_EQ(scene_rect(row(1)).top(), scene_rect(row(0)).bottom()) << "rows are stacked without gaps";
  EXPECT_EQ(list.width(), 480);
  EXPECT_EQ(item("deviceList")->property("contentWidth").toReal() + 4, 480) << "rows never scroll sideways";
}

TEST_F(WindowTest, LongTextStaysOnOneLineLeftOfTheRemoveButton) {
  // A run of 300 letters has no space to break at and is far wider than a row of 476.
  const std::string long_name(300, 'N');
  const std::string long_detail(300, 'd');
  window_->set_devices(std::vector<DeviceEntry>{{"id", long_detail, long_name}});
  ASSERT_TRUE(shows_rows({{long_name, long_detail}}));
  const QRectF remove = scene_rect(in_row(0, "removeButton"));
  for (const char* line : {"nameLine", "detailLine"}) {
    SCOPED_TRACE(line);
    QQuickItem* text = in_row(0, line);
    EXPECT_EQ(text->property("lineCount").toInt(), 1);
    // Uses the width of the text as laid out, since a text can paint beyond its item's own width
    // and still leave the item's rectangle in the right place.
    EXPECT_LE(scene_rect(text).left() + text->property("contentWidth").toReal(), remove.left());
  }
}

TEST_F(WindowTest, FontsFollowTheTable) {
  window_->set_devices(std::vector<DeviceEntry>{{"a", "detail", "name"}});
  ASSERT_TRUE(shows_rows({{"name", "detail"}}));
  struct Font {
    QQuickItem* item;
    int pixel_size;
    int weight;
  };
  // The row's items are looked up here, after shows_rows() has confirmed that they exist; the loop
  // dereferences them without a check.
  const Font cases[] = {
      {item("title"), 18, 700},
      {in_row(0, "nameLine"), 12, 600},
      {in_row(0, "detailLine"), 12, QFont::Normal},
      {item("emptyMessage"), 12, QFont::Normal},
      {item("pairButton"), 12, QFont::Normal},
      {in_row(0, "removeButton"), 12, QFont::Normal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item->objectName().toStdString());
    auto font = c.item->property("font").value<QFont>();
    EXPECT_EQ(font.pixelSize(), c.pixel_size);
    EXPECT_EQ(font.weight(), c.weight);
    EXPECT_EQ(font.families(), QGuiApplication::font().families()) << "no text picks a family";
  }
}

TEST_F(WindowTest, ElementsCarryTheirAccessibleRolesAndLabels) {
  window_->set_devices(std::vector<DeviceEntry>{{"id", "A detail", "A name"}});
  ASSERT_TRUE(shows_rows({{"A name", "A detail"}}));
  struct Accessible {
    QQuickItem* item;
    QAccessible::Role role;
    std::string name;
  };
  // With a row in the list the empty message is hidden, yet its role and name are still expected
  // to be right.
  const Accessible cases[] = {
      {item("title"), QAccessible::StaticText, "Paired Devices"},
      {item("emptyMessage"), QAccessible::StaticText, empty_message},
      {item("pairButton"), QAccessible::Button, "+ Pair New Device"},
      {item("deviceList"), QAccessible::List, "Paired devices"},
      {in_row(0, "nameLine"), QAccessible::StaticText, "A name"},
      {in_row(0, "detailLine"), QAccessible::StaticText, "A detail"},
      {in_row(0, "removeButton"), QAccessible::Button, "Remove"},
  };
  for (const auto& c : cases) {
    ASSERT_NE(c.item, nullptr);
    SCOPED_TRACE(c.item->objectName().toStdString());
    QAccessibleInterface* a11y = QAccessible::queryAccessibleInterface(c.item);
    ASSERT_NE(a11y, nullptr);
    EXPECT_EQ(a11y->role(), c.role);
    EXPECT_EQ(a11y->text(QAccessible::Name).toStdString(), c.name);
    if (c.role == QAccessible::Button) {
      EXPECT_FALSE(a11y->state().checkable);
      EXPECT_FALSE(a11y->state().checked);
      EXPECT_FALSE(a11y->state().disabled);
    }
  }
}

TEST_F(WindowTest, ListBuildsRowsOnlyForTheVisibleArea) {
  std::vector<DeviceEntry> many;
  for (int i = 0; i < 2000; ++i)
    many.push_back({"id-" + std::to_string(i), "detail " + std::to_string(i), "Phone " + std::to_string(i)});
  window_->set_devices(std::move(many));
  // Waits for the first row only. shows_rows() would need an item for all 2000 rows, which is just
  // what the view must not build.
  ASSERT_TRUE(QTest::qWaitFor([&] { return row_count() == 2000 && row(0) != nullptr; }, wait_ms));
  // Counts visible rows among the children of the view's content item; the name filter leaves out
  // anything else the view keeps there.
  auto built = [&] {
    int n = 0;
    for (QQuickItem* child : list()->property("contentItem").value<QQuickItem*>()->childItems())
      if (child->objectName() == "deviceRow" && child->isVisible()) ++n;
    return n;
  };
  // A row is over 50 pixels high (16 of its own padding plus the column's 34, before any text) and
  // the list is under 400, so about 8 fit. A limit of 40 leaves room for rows kept just outside
  // the visible area.
  EXPECT_LT(built(), 40);
  EXPECT_EQ(row(1999), nullptr) << "the last row is not built until scrolled into view";

  QMetaObject::invokeMethod(list(), "positionViewAtEnd");
  ASSERT_TRUE(QTest::qWaitFor([&] { return row(1999) != nullptr; }, wait_ms));
  EXPECT_EQ(text_of(in_row(1999, "nameLine")), "Phone 1999");
  EXPECT_EQ(scene_rect(item("header")).topLeft(), QPointF(20, 20)) << "the header stays in place";
  EXPECT_LT(built(), 40);
}

TEST_F(WindowTest, DialogsOpenOneAtATimeAndSayHowTheyWereClosed) {
  // Returns null while no dialog is fully open, including the moment between one closing and the
  // next opening. That is why callers first wait with title_shown().
  auto open_dialog = [&]() -> QObject* {
    for (QObject* d : quick_->findChildren<QObject*>("alertDialog"))
      if (d->property("opened").toBool()) return d;
    return nullptr;
  };
  // Hidden buttons are left out, so the size is the number of choices the user sees. The map is
  // keyed by label, so two buttons with the same text would count as one.
  auto buttons = [&](QObject* dialog) {
    std::map<std::string, QQuickItem*> found;
    for (QQuickItem* b : dialog->property("footer").value<QQuickItem*>()->findChildren<QQuickItem*>())
      if (b->inherits("QQuickAbstractButton") && b->isVisible()) found[text_of(b)] = b;
    return found;
  };
  auto title_shown = [&](const std::string& title) {
    return QTest::qWaitFor([&] {
      QObject* d = open_dialog();
      return d && d->property("title").toString().toStdString() == title;
    }, wait_ms);
  };

  std::vector<std::string> closed;
  // `name` is captured by value because the returned callback outlives this call; `closed` is
  // shared by reference and collects the order of the answers.
  auto record = [&](std::string name) {
    return [&closed, name](bool accepted) { closed.push_back(name + (accepted ? " accepted" : " refused")); };
  };
  // All three are requested before any is answered, so B and C have to queue and appear in the
  // order of the calls.
  ASSERT_TRUE(window_->show_dialog({"Remove A?", "Why A goes.", "Remove"}, record("A")));
  ASSERT_TRUE(window_->show_dialog({"Cannot remove B", "Because.", ""}, record("B")));
  ASSERT_TRUE(window_->show_dialog({"Remove C?", "Why C goes.", "Remove"}, record("C")));

  ASSERT_TRUE(title_shown("Remove A?"));
  // Counts every dialog object, open or not, so a waiting dialog must not have been created yet.
  EXPECT_EQ(quick_->findChildren<QObject*>("alertDialog").size(), 1u) << "the others wait";
  EXPECT_EQ(open_dialog()->property("message").toString().toStdString(), "Why A goes.");
  EXPECT_TRUE(open_dialog()->property("modal").toBool());
  EXPECT_EQ(text_of(quick_->activeFocusItem()), "Cancel") << "Cancel is the default";
  EXPECT_EQ(buttons(open_dialog()).size(), 2u);
  click(buttons(open_dialog()).at("Remove"));

  ASSERT_TRUE(title_shown("Cannot remove B"));
  // A's callback must have run by the time B is open, and nothing may have been recorded for B or
  // C.
  EXPECT_EQ(closed, std::vector<std::string>{"A accepted"});
  auto told = buttons(open_dialog());
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(told.contains("OK"));
  // Escape counts as a refusal even though this dialog offers only OK.
  QTest::keyClick(quick_, Qt::Key_Escape);

  ASSERT_TRUE(title_shown("Remove C?"));
  // Return presses the focused button. That is Cancel by default, so C is refused although it also
  // offers Remove.
  QTest::keyClick(quick_, Qt::Key_Return);
  EXPECT_TRUE(QTest::qWaitFor([&] { return open_dialog() == nullptr && closed.size() == 3; }, wait_ms));
  EXPECT_EQ(closed, (std::vector<std::string>{"A accepted", "B refused", "C refused"}));
  EXPECT_EQ(page_children(), (std::vector<std::string>{"header", "emptyMessage", "deviceList"}))
      << "dialogs are no part of the window's element tree";
}

TEST_F(WindowTest, RunShowsTheWindowAndReturnsWhenItIsClosed) {
  // SetUp has already shown the window, so it is hidden first; otherwise `was_visible` would say
  // nothing about run().
  quick_->hide();
  bool was_visible = false;
  // Queued before run() starts, so it fires once run() processes events. Closing the window from
  // there is what lets run() return; without it the test would hang.
  QTimer::singleShot(0, quick_, [&] {
    was_visible = quick_->isVisible();
    quick_->close();
  });
  auto ran = window_->run();
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_TRUE(was_visible);
  EXPECT_FALSE(quick_->isVisible());
}

}  // namespace
}  // namespace tavolet
