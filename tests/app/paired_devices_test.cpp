// The paired-devices window of the real program (test build, offscreen): rows from
// devices.json and following it while open, the reason logged for a file that cannot
// be used, and "Remove" from the click to the file on disk and the running API. These
// tests bind 127.0.0.1:9001.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "tests/support/certificates.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/forked_client.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/app/window_fixture.hpp"

namespace tavolet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildOptions;
using testing::ChildProcess;
using testing::EnvChanges;
using testing::eventually;

// Compared word for word with the message of the Remove question, so a change of that wording in
// the program has to be made here too.
constexpr std::string_view explanation =
    "Signing requests for this phone will no longer be accepted on this computer. You can pair it again later.";



// Gives bytes as decimal numbers with no spaces, {48, 3} as [48,3] and no bytes as []. The comma
// goes before each number but the first, so none trails.
std::string bytes_json(const std::vector<uint8_t>& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) out += (i ? "," : "") + std::to_string(bytes[i]);
  return out + "]";
}

// One element of devices.json, compact, with `extra` members appended as they are.
std::string record(const std::string& device_id, const std::vector<uint8_t>& der, int64_t paired_at,
                   const std::string& extra = "") {
  // The surrounding text puts no quotation marks around the identifier: write_escaped appends them
  // together with the escaped string.
  std::string id;
  json::write_escaped(id, device_id);
  // paired_at comes last of the fixed members, and without `extra` the record ends in its digits
  // and a brace. The fraction case below cuts the text at that place, so a member added after
  // paired_at would break it.
  return R"({"device_id":)" + id + R"(,"pc_name":"desk","windows_public_key_jwk":"{\"kty\":\"EC\"}","qes_cert_der":)" +
         bytes_json(der) + R"(,"paired_at":)" + std::to_string(paired_at) + extra + "}";
}

// The validity limits are offsets, not dates. The start lies 30 days back, so a `not_after` of -1h
// still comes after it and yields a certificate that has expired rather than one with its limits
// reversed.
std::vector<uint8_t> certificate(const std::string& common_name, std::chrono::seconds not_after = 24h * 365) {
  testing::CertificateSpec wanted;
  wanted.common_name = common_name;
  wanted.organization = "Tavolet test";
  wanted.not_before = -24h * 30;
  wanted.not_after = not_after;
  return testing::make_certificate(wanted);
}

// A missing or unsuccessful answer becomes the single entry "<no reply>", not an empty list. A
// test that expects no phones therefore fails when the API does not answer.
std::vector<std::string> credential_ids() {
  auto reply = testing::post(port, "/csc/v2/credentials/list", "{}");
  if (!reply || reply->status != 200) return {"<no reply>"};
  auto body = json::parse_value(reply->body);
  std::vector<std::string> ids;
  for (const auto& id : body->find("credentialIDs")->array) ids.push_back(id.string);
  return ids;
}

// Returns 0 when there was no reply at all; that is no HTTP status, so it matches neither the 200
// nor the 404 the tests ask for.
int authorize_status(const std::string& device_id) {
  std::string body = R"({"credentialID":)";
  json::write_escaped(body, device_id);
  body += "}";
  auto reply = testing::post(port, "/csc/v2/credentials/authorize", body);
  return reply ? reply->status : 0;
}

// 2024-05-12T23:30:00Z in seconds, 2023-12-31T23:00:00Z in milliseconds: a day later in Tokyo.
constexpr int64_t may_12_late_utc_seconds = 1'715'556'600;
// The two times differ in unit on purpose: records hold either, and the expected rows ask for a
// 2024 date from both. Nine hours on, 23:00 on 31 December is 08:00 on 1 January.
constexpr int64_t new_year_eve_late_utc_ms = 1'704'063'600'000;

TEST_F(PairedDevicesWindow, ShowsOneRowPerRecordWithNameAndDetail) {
  // These bytes do not parse as a certificate, so there is no common name to show and the row
  // takes the device_id as its name.
  const std::vector<uint8_t> not_a_certificate = {48, 3, 2, 1, 0, 255};
  write_devices("[" + record("pixel-8", certificate("Alice's Pixel"), may_12_late_utc_seconds) + ",\n" +
                record("galaxy-s23", certificate("Work phone", -1h), new_year_eve_late_utc_ms) + ",\n" +
                record("fairphone-5", not_a_certificate, 0) + ",\n" +
                record("pixel-8", certificate("Alice's Pixel"), -7) + "]");
  // A fatal failure inside a called function ends that function alone. Without this wrapper the
  // test would go on against a program that did not start.
  ASSERT_NO_FATAL_FAILURE(start());

  Shown window = shown();
  EXPECT_EQ(window.count(), 4u);
  EXPECT_FALSE(window.empty_message());
  EXPECT_EQ(window.names(), (std::vector<std::string>{"Alice's Pixel", "Work phone", "fairphone-5", "Alice's Pixel"}));
  // The identifier comes first, then the date, then the note on expiry. The times 0 and -7 give no
  // date at all, and the second pixel-8 keeps a row of its own although its identifier is a
  // duplicate.
  EXPECT_EQ(window.details(), (std::vector<std::string>{
                                  "pixel-8 · paired 13 May 2024",
                                  "galaxy-s23 · paired 1 January 2024 · certificate expired",
                                  "fairphone-5",
                                  "pixel-8",
                              }));
  EXPECT_FALSE(window.has_dialog());

  close_window();
  // Read once the window is closed, so that a message logged at any point of the run would be
  // seen.
  EXPECT_EQ(desktop_->stdout_text(), "") << "a valid file is loaded silently";
}

// A phone paired from a terminal while the window is open (the file replaced in one
// step), one re-paired in place, the file spoiled and then deleted: the rows and the
// API follow each change, in file order.
TEST_F(PairedDevicesWindow, RowsFollowTheFileWhileTheWindowIsOpen) {
  const std::string pixel = record("pixel-8", certificate("Alice's Pixel"), may_12_late_utc_seconds);
  const std::string galaxy = record("galaxy-s23", certificate("Work phone"), new_year_eve_late_utc_ms);
  const std::string fairphone = record("fairphone-5", {1, 2, 3}, 0);
  // 1'718'000'000 is 06:13:20 UTC on 10 June 2024, which is 15:13:20 in Tokyo, the same day. The
  // identifier is the same as in `pixel`, so a change of name and date shows that the row was
  // renewed in place.
  const std::string renewed = record("pixel-8", certificate("Alice's renewed Pixel"), 1'718'000'000);
  write_devices("[" + pixel + "]");
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(shown().names(), std::vector<std::string>{"Alice's Pixel"});

  // Each step gives the full state expected after its change: the names, the details and the
  // identifiers the API lists.
  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> names;
    std::vector<std::string> details;
    std::vector<std::string> listed;
  };
  // The steps build on each other in one run of the program, so their order matters: the last one
  // takes away the fairphone that the second put in. Both replace_devices and write_devices are
  // used, so that following the file is tested for either way of changing it.
  const Step steps[] = {
      {"a phone paired", [&] { replace_devices("[" + pixel + ",\n" + galaxy + "]"); },
       {"Alice's Pixel", "Work phone"},
       {"pixel-8 · paired 13 May 2024", "galaxy-s23 · paired 1 January 2024"},
       {"pixel-8", "galaxy-s23"}},
      {"one inserted before the last", [&] { replace_devices("[" + pixel + ",\n" + fairphone + ",\n" + galaxy + "]"); },
       {"Alice's Pixel", "fairphone-5", "Work phone"},
       {"pixel-8 · paired 13 May 2024", "fairphone-5", "galaxy-s23 · paired 1 January 2024"},
       {"pixel-8", "fairphone-5", "galaxy-s23"}},
      {"the first re-paired in place, written by hand",
       [&] { write_devices("[" + renewed + ",\n" + fairphone + ",\n" + galaxy + "]"); },
       {"Alice's renewed Pixel", "fairphone-5", "Work phone"},
       {"pixel-8 · paired 10 June 2024", "fairphone-5", "galaxy-s23 · paired 1 January 2024"},
       {"pixel-8", "fairphone-5", "galaxy-s23"}},
      {"one unpaired elsewhere", [&] { replace_devices("[" + renewed + ",\n" + galaxy + "]"); },
       {"Alice's renewed Pixel", "Work phone"},
       {"pixel-8 · paired 10 June 2024", "galaxy-s23 · paired 1 January 2024"},
       {"pixel-8", "galaxy-s23"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    // Waits for names and details together, so that a window which has followed just part of the
    // change is not taken as finished.
    Shown window = shown_once([&](const Shown& s) { return s.names() == step.names && s.details() == step.details; });
    EXPECT_EQ(window.names(), step.names);
    EXPECT_EQ(window.details(), step.details);
    // Asked once, without waiting: by the time the rows show a change, the API has to answer with
    // the same phones.
    EXPECT_EQ(credential_ids(), step.listed);
  }

  // Saved half-written: the rows stay, the reason is logged.
  write_devices("[" + renewed + ",\n" + galaxy.substr(0, 30));
  // The rows are expected to stay, so they give nothing to wait for; the log line is the sign that
  // the spoiled file was read. Without this wait the two checks below could pass before the
  // program had looked at it.
  ASSERT_TRUE(eventually([&] { return desktop_->stdout_text().contains("Cannot use devices.json: "); }));
  EXPECT_EQ(shown().names(), (std::vector<std::string>{"Alice's renewed Pixel", "Work phone"}));
  EXPECT_EQ(credential_ids(), (std::vector<std::string>{"pixel-8", "galaxy-s23"}));

  fs::remove(devices_file());
  Shown empty = shown_once([](const Shown& s) { return s.count() == 0 && s.empty_message(); });
  EXPECT_TRUE(empty.empty_message());
  EXPECT_EQ(credential_ids(), std::vector<std::string>{});

  close_window();
  const auto lines = testing::non_empty_lines(desktop_->stdout_text());
  // One line for the whole run: the spoiled file is reported once, while the four good changes and
  // the deletion log nothing.
  ASSERT_EQ(lines.size(), 1u) << desktop_->stdout_text();
  EXPECT_TRUE(lines[0].contains("error store: Cannot use devices.json: ")) << lines[0];
  // The first 30 characters of the galaxy record end inside the member name "pc_name, after its
  // third letter, so the text stops within a string.
  EXPECT_TRUE(lines[0].contains("EOF while parsing")) << lines[0];
}

// A null object, an absent member and a member of another type all count as false. An expectation
// on a dialog or row that is not there then fails instead of following a null pointer.
bool member_true(const json::Value* object, std::string_view member) {
  const json::Value* found = object ? object->find(member) : nullptr;
  return found && found->kind == json::Value::Kind::boolean && found->boolean;
}

// Names and identifiers that a phone (or whoever wrote devices.json) chose so that they
// act instead of being read: each is shown as written, its markup as text, everything
// that could move, hide or turn text around as an escape; in the rows, in the
// questions and answers of Remove, and in the log.
TEST_F(PairedDevicesWindow, HostileNamesAndIdentifiersAreShownEscapedAsPlainText) {
  struct Hostile {
    const char* what;
    std::string name, name_shown, id, id_shown;
  };
  const Hostile hostile[] = {
      {"markup", "<font size=7>Huge</font> Zed", "<font size=7>Huge</font> Zed", "<b>bold-id</b>", "<b>bold-id</b>"},
      {"escape sequences", "Clear\x1b[2J\x1b[H", "Clear\\u{001B}[2J\\u{001B}[H", "osc\x1b]52;c;eA==\x07",
       "osc\\u{001B}]52;c;eA==\\u{0007}"},
      {"bidi override", "Invoice \xE2\x80\xAEgpj.exe", "Invoice \\u{202E}gpj.exe", "<i>id\xE2\x81\xA6x",
       "<i>id\\u{2066}x"},
      {"zero-width", "Pay\xE2\x80\x8BPal", "Pay\\u{200B}Pal", "zw\xEF\xBB\xBFid", "zw\\u{FEFF}id"},
      {"line separator", "Two\xE2\x80\xA8Lines", "Two\\u{2028}Lines", "para\xE2\x80\xA9id", "para\\u{2029}id"},
  };
  std::string text = "[";
  // A size above 1 means that a record already follows the opening bracket, so the first record
  // gets no comma.
  for (const auto& h : hostile) text += std::string(text.size() > 1 ? ",\n" : "") + record(h.id, certificate(h.name), 0);
  write_devices(text + "]");
  ASSERT_NO_FATAL_FAILURE(start());

  Shown window = shown();
  ASSERT_EQ(window.count(), std::size(hostile));
  for (std::size_t i = 0; i < std::size(hostile); ++i) {
    SCOPED_TRACE(hostile[i].what);
    EXPECT_EQ(window.names()[i], hostile[i].name_shown);
    EXPECT_EQ(window.details()[i], hostile[i].id_shown);
    // Names and details are compared for all rows above; the checks on how they are drawn are left
    // out for a row that has this member.
    if (window.row(i)->find("built")) continue;  // below the visible part of the list
    EXPECT_TRUE(member_true(window.row(i), "name_as_written"));
    EXPECT_TRUE(member_true(window.row(i), "detail_as_written"));
    EXPECT_TRUE(member_true(window.row(i), "one_line"));
  }
  // Asked outside the loop, where no row can be skipped: the loop alone would also pass if it had
  // passed over every row.
  EXPECT_TRUE(member_true(window.row(0), "name_as_written")) << "markup drawn as text";

  // Remove asks about the name as shown; the phone is gone by the time it is confirmed.
  for (std::size_t i : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE(hostile[i].what);
    command("click-remove " + std::to_string(i));
    Shown asking = shown_once([](const Shown& s) { return s.has_dialog(); });
    EXPECT_EQ(asking.dialog("title"), "Remove " + hostile[i].name_shown + "?");
    EXPECT_TRUE(member_true(asking.state.find("dialog"), "title_as_written"));
    EXPECT_TRUE(member_true(asking.state.find("dialog"), "message_as_written"));
    // Kept so that the full list can be put back at the end of the pass; the next pass clicks by
    // row number and needs all five rows.
    const std::string kept = devices_text();
    write_devices("[]");
    // The list is empty here while the question is still open, so the confirmation below is about
    // a phone that has already left the file.
    ASSERT_TRUE(shown_once([](const Shown& s) { return s.count() == 0; }).has_dialog());
    command("click Remove");
    // The question is a dialog too, so has_dialog alone would be true of the old one. The title
    // tells the answer from it.
    Shown told = shown_once([&](const Shown& s) { return s.has_dialog() && s.dialog("title").starts_with("Cannot"); });
    EXPECT_EQ(told.dialog("title"), "Cannot remove " + hostile[i].name_shown);
    EXPECT_TRUE(member_true(told.state.find("dialog"), "title_as_written"));
    EXPECT_TRUE(member_true(told.state.find("dialog"), "message_as_written"));
    command("click OK");
    ASSERT_FALSE(shown_once([](const Shown& s) { return !s.has_dialog(); }).has_dialog());
    write_devices(kept);
    ASSERT_EQ(shown_once([&](const Shown& s) { return s.count() == std::size(hostile); }).count(), std::size(hostile));
  }

  close_window();
  const std::string log = desktop_->stdout_text();
  // The log names the phone by its identifier, in the same escaped form as the row's detail, while
  // the dialogs use the name.
  EXPECT_TRUE(log.contains("Cannot remove paired device " + hostile[0].id_shown + ": ")) << log;
  EXPECT_TRUE(log.contains("Cannot remove paired device " + hostile[1].id_shown + ": ")) << log;
  for (const char* raw : {"\x1b]52", "\x1b[2J", "\x07", "\xE2\x80\xAE", "\xE2\x81\xA6", "\xE2\x80\x8B", "\xE2\x80\xA8"})
    EXPECT_FALSE(log.contains(raw)) << log;
  // A raw line break or a warning about the file would raise this count; the identifiers are
  // checked to stay within one line each.
  EXPECT_EQ(testing::non_empty_lines(log).size(), 2u) << "one line per failed removal: " << log;
}

TEST_F(PairedDevicesWindow, UnusableFileLogsWhyAndShowsTheEmptyState) {
  const std::string valid = record("pixel-8", {48}, 1);
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string reason;  // empty: nothing is logged
  };
  const Case cases[] = {
      {"missing", [] {}, ""},
      {"empty array", [&] { write_devices("[]"); }, ""},
      {"not an array", [&] { write_devices(valid); }, "invalid type: map, expected a sequence at line 1 column"},
      {"byte-order mark", [&] { write_devices("\xEF\xBB\xBF[" + valid + "]"); }, "begins with a byte-order mark"},
      {"invalid UTF-8", [&] { write_devices("[\n \"\xC3\x28\"]"); }, "invalid UTF-8 at line 2 column 3"},
      {"time with a fraction",
       [&] { write_devices("[" + valid + ",\n" + valid.substr(0, valid.size() - 2) + "1.5}]"); },
       "[1].paired_at: invalid type: floating point `1.5`, expected i64 at line 2"},
      {"a directory", [&] { fs::create_directories(devices_file()); }, "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts the program anew, so what the run before left goes first. The whole
    // directory is removed because a case may leave a directory where the file belongs.
    fs::remove_all(data_dir());
    fs::remove(close_file());
    c.arrange();
    ASSERT_NO_FATAL_FAILURE(start());
    Shown window = shown();
    EXPECT_EQ(window.count(), 0u);
    EXPECT_TRUE(window.empty_message());
    close_window();
    const auto lines = testing::non_empty_lines(desktop_->stdout_text());
    // A missing file and an empty list are ordinary states: they show the same empty window as the
    // unusable files, but without a word in the log.
    if (c.reason.empty()) {
      EXPECT_TRUE(lines.empty()) << desktop_->stdout_text();
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << desktop_->stdout_text();
    EXPECT_TRUE(lines[0].contains("error")) << lines[0];
    EXPECT_TRUE(lines[0].contains("Cannot use devices.json: " + c.reason)) << lines[0];
  }
}

// A file as a person or another program might have written it: odd spacing, a member
// these programs do not know, in a mode of its own.
class RemoveFromWindow : public PairedDevicesWindow {
 protected:
  void SetUp() override {
    PairedDevicesWindow::SetUp();
    // The commas, brackets and braces inside the strings of this unknown member are there to catch
    // a removal that looks for the end of an element by searching for the next such character
    // instead of reading the JSON.
    pixel = record("pixel-8", certificate("Alice's Pixel"), may_12_late_utc_seconds,
                   R"(,"note" : {"colour":"blue", "tags":["a,b]", "}{"]})");
    galaxy = record("galaxy-s23", certificate("Work phone"), new_year_eve_late_utc_ms);
    fairphone = record("fairphone-5", {1, 2, 3}, 0);
    // The spacing differs around each element and the end has a carriage return, so the
    // comparisons of the text after a removal show exactly which bytes were taken out.
    original = "[\n    " + pixel + " ,\n\t" + galaxy + "  ,  " + fairphone + "\r\n]\n";
    // The mode is 0640; RemoveRewritesTheFile checks that it outlives the rewriting.
    write_devices(original, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  }

  mode_t devices_mode() const {
    // The mask drops the file type and keeps the permission bits. If stat fails, the zeroed
    // structure gives mode 0, which does not match the expected one either.
    struct stat info {};
    EXPECT_EQ(::stat(devices_file().c_str(), &info), 0);
    return info.st_mode & 07777;
  }

  std::vector<std::string> data_dir_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(data_dir())) names.push_back(entry.path().filename().string());
    // A directory is iterated in no particular order. Sorted by bytes, the names that begin with a
    // dot come before "devices.json".
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string pixel, galaxy, fairphone, original;
};

TEST_F(RemoveFromWindow, AsksFirstAndNothingChangesUntilRemoveIsChosen) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(shown().count(), 3u);

  struct Refusal {
    const char* how;
    std::string command;
  };
  // Return counts as a refusal because Cancel has the focus when the question opens. None of the
  // three changes anything, so they can run one after another in the same window.
  const Refusal refusals[] = {{"Cancel clicked", "click Cancel"}, {"Escape", "key escape"}, {"Return", "key return"}};
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.how);
    command("click-remove 1");
    Shown asking = shown_once([](const Shown& s) { return s.has_dialog(); });
    ASSERT_TRUE(asking.has_dialog());
    EXPECT_EQ(asking.dialog("title"), "Remove Work phone?");
    EXPECT_EQ(asking.dialog("message"), explanation);
    EXPECT_TRUE(asking.state.find("dialog")->find("modal")->boolean);
    auto buttons = asking.dialog_buttons();
    // Sorted so that the test settles which buttons there are and not the order they stand in.
    std::sort(buttons.begin(), buttons.end());
    EXPECT_EQ(buttons, (std::vector<std::string>{"Cancel", "Remove"}));
    EXPECT_EQ(asking.dialog("focused"), "Cancel") << "Cancel is the default button";

    command(refusal.command);
    Shown after = shown_once([](const Shown& s) { return !s.has_dialog(); });
    EXPECT_FALSE(after.has_dialog());
    EXPECT_EQ(after.count(), 3u);
    EXPECT_EQ(devices_text(), original);
    EXPECT_EQ(credential_ids(), (std::vector<std::string>{"pixel-8", "galaxy-s23", "fairphone-5"}));
  }
  close_window();
}

TEST_F(RemoveFromWindow, RemoveRewritesTheFileWithoutThatElementAndTheApiForgetsThePhone) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The phone is accepted before the removal, so the 404 afterwards is the effect of Remove and
  // not of a record that was unusable from the start.
  ASSERT_EQ(authorize_status("galaxy-s23"), 200);

  command("click-remove 1");
  ASSERT_TRUE(shown_once([](const Shown& s) { return s.has_dialog(); }).has_dialog());
  command("click Remove");
  Shown after = shown_once([](const Shown& s) { return s.count() == 2 && !s.has_dialog(); });
  EXPECT_EQ(after.names(), (std::vector<std::string>{"Alice's Pixel", "fairphone-5"}));
  EXPECT_FALSE(after.has_dialog());
  EXPECT_FALSE(after.empty_message());

  // What went is everything from the end of the pixel record to the end of the galaxy record: the
  // space, comma, line break and tab before it and the element itself. The spacing and comma that
  // followed galaxy now stand between its neighbours.
  EXPECT_EQ(devices_text(), "[\n    " + pixel + "  ,  " + fairphone + "\r\n]\n");
  EXPECT_EQ(devices_mode(), 0640u);
  // The lock file stays beside devices.json after the removal, so it belongs in the expected list;
  // a leftover of the rewriting would show as a fourth name.
  EXPECT_EQ(data_dir_entries(), (std::vector<std::string>{".devices.json.lock", ".sad_secret", "devices.json"}))
      << "no temporary file left";
  EXPECT_EQ(credential_ids(), (std::vector<std::string>{"pixel-8", "fairphone-5"}));
  EXPECT_EQ(authorize_status("galaxy-s23"), 404);
  EXPECT_EQ(authorize_status("pixel-8"), 200);

  // The first and then the only element go the same way; the empty state comes back.
  command("click-remove 0");
  ASSERT_TRUE(shown_once([](const Shown& s) { return s.has_dialog(); }).has_dialog());
  command("click Remove");
  ASSERT_EQ(shown_once([](const Shown& s) { return s.count() == 1; }).names(), std::vector<std::string>{"fairphone-5"});
  // For the first element the cut runs the other way, from its start to the start of the next one,
  // so the opening line break and indent are kept.
  EXPECT_EQ(devices_text(), "[\n    " + fairphone + "\r\n]\n");
  command("click-remove 0");
  ASSERT_TRUE(shown_once([](const Shown& s) { return s.has_dialog(); }).has_dialog());
  command("click Remove");
  EXPECT_TRUE(shown_once([](const Shown& s) { return s.count() == 0 && s.empty_message(); }).empty_message());
  // With no neighbour left, the white space before the element goes with it and the line ending
  // after it stays. The file remains as an empty array and is not deleted.
  EXPECT_EQ(devices_text(), "[\r\n]\n");
  EXPECT_EQ(credential_ids(), std::vector<std::string>{});

  close_window();
  EXPECT_EQ(desktop_->stdout_text(), "");
}

TEST_F(RemoveFromWindow, FileEditedByHandIsShownAndRemoveTakesTheChosenElementOnly) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Another program reorders the file and adds a phone with the same identifier but
  // another certificate ahead of the one shown.
  const std::string other_galaxy = record("galaxy-s23", certificate("Other phone"), 5);
  const std::string edited = "[" + fairphone + ",\n" + other_galaxy + ",\n" + galaxy + ",\n" + pixel + "]";
  write_devices(edited);
  const std::vector<std::string> edited_names = {"fairphone-5", "Other phone", "Work phone", "Alice's Pixel"};
  // The rows have to follow the edit before the click below, which goes by position: row 2 is Work
  // phone in the new order but was fairphone-5 in the old.
  ASSERT_EQ(shown_once([&](const Shown& s) { return s.names() == edited_names; }).names(), edited_names);

  command("click-remove 2");
  Shown asking = shown_once([](const Shown& s) { return s.has_dialog(); });
  EXPECT_EQ(asking.dialog("title"), "Remove Work phone?");
  command("click Remove");
  Shown after = shown_once([](const Shown& s) { return s.count() == 3; });
  EXPECT_EQ(after.names(), (std::vector<std::string>{"fairphone-5", "Other phone", "Alice's Pixel"}));
  // Two records now carry the identifier galaxy-s23. Taking the first match would have removed
  // Other phone, so the identifier alone does not decide which element goes.
  EXPECT_EQ(devices_text(), "[" + fairphone + ",\n" + other_galaxy + ",\n" + pixel + "]");
  // galaxy-s23 is still listed, since Other phone has the same identifier and was kept.
  EXPECT_EQ(credential_ids(), (std::vector<std::string>{"fairphone-5", "galaxy-s23", "pixel-8"}));
  close_window();
}

// The confirmation was already open when the phone went from the file: its row goes,
// and confirming finds nothing to remove.
TEST_F(RemoveFromWindow, PhoneOrFileGoneWhileAskingReportsNotFoundAndChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::vector<std::string> names;  // the rows once the window has followed
    std::vector<std::string> listed;
  };
  const Case cases[] = {
      {"element removed by hand", [&] { write_devices("[" + galaxy + "]"); }, {"Work phone"}, {"galaxy-s23"}},
      {"file removed by hand", [&] { fs::remove(devices_file()); }, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The program keeps running from case to case, so the three records are put back first and the
    // rows awaited; row 0 is then the pixel again.
    replace_devices(original);
    ASSERT_EQ(shown_once([](const Shown& s) { return s.count() == 3; }).count(), 3u);
    command("click-remove 0");
    ASSERT_TRUE(shown_once([](const Shown& s) { return s.has_dialog(); }).has_dialog());

    c.arrange();
    // Taken after the change and before the confirmation: a removal that finds nothing must
    // neither rewrite the file nor create it again when it is gone.
    const bool existed = fs::exists(devices_file());
    const std::string before = existed ? devices_text() : "";
    Shown followed = shown_once([&](const Shown& s) { return s.names() == c.names; });
    EXPECT_EQ(followed.names(), c.names);
    EXPECT_EQ(followed.dialog("title"), "Remove Alice's Pixel?") << "the question stays until answered";

    command("click Remove");
    // Waits for another title, since the question that was just answered is itself a dialog.
    Shown told = shown_once([](const Shown& s) { return s.has_dialog() && s.dialog("title") != "Remove Alice's Pixel?"; });
    ASSERT_TRUE(told.has_dialog());
    EXPECT_EQ(told.dialog("title"), "Cannot remove Alice's Pixel");
    EXPECT_TRUE(told.dialog("message").contains("not found")) << told.dialog("message");
    EXPECT_EQ(told.dialog_buttons(), std::vector<std::string>{"OK"});
    command("click OK");
    Shown after = shown_once([](const Shown& s) { return !s.has_dialog(); });
    EXPECT_EQ(after.names(), c.names);
    EXPECT_EQ(after.empty_message(), c.names.empty());
    EXPECT_EQ(fs::exists(devices_file()), existed);
    if (existed) {
      EXPECT_EQ(devices_text(), before);
    }
    EXPECT_EQ(credential_ids(), c.listed);
  }
  close_window();
  const auto lines = testing::non_empty_lines(desktop_->stdout_text());
  // One line for each failed removal. Deleting the file by hand adds none.
  ASSERT_EQ(lines.size(), 2u) << desktop_->stdout_text();
  for (const auto& line : lines) {
    EXPECT_TRUE(line.contains("error")) << line;
    EXPECT_TRUE(line.contains("Cannot remove paired device pixel-8: ")) << line;
    EXPECT_TRUE(line.contains("not found")) << line;
  }
}

TEST_F(RemoveFromWindow, ReadOnlyDataDirectoryReportsTheErrorAndChangesNothing) {
  // File modes do not bind root: as root the program runs as another user.
  const bool root = ::geteuid() == 0;
  // Stays empty unless the test runs as root; start then keeps the test's own user.
  std::optional<uid_t> user;
  // The secret exists already (for its owner only): the program could not create it in that directory.
  std::ofstream(data_dir() / ".sad_secret", std::ios::binary) << std::string(32, 'k');
  fs::permissions(data_dir() / ".sad_secret", fs::perms::owner_read | fs::perms::owner_write);
  if (root) {
    user = testing::other_uid;
    // Changes the owner of links themselves, not of what they point to. The iteration leaves out
    // the directory it starts from, so the home directory follows separately below.
    for (const auto& entry : fs::recursive_directory_iterator(home_.path()))
      ASSERT_EQ(::lchown(entry.path().c_str(), *user, *user), 0) << entry.path();
    ASSERT_EQ(::chown(home_.path().c_str(), *user, *user), 0);
  }
  // Comes after the secret is written and the owners are changed. Without write permission the
  // directory can be listed and its files opened, but no name can be added or replaced.
  // devices.json itself stays writable for its owner, so the refusal comes from the directory.
  fs::permissions(data_dir(), fs::perms::owner_read | fs::perms::owner_exec);
  ASSERT_NO_FATAL_FAILURE(start(user));

  command("click-remove 2");
  ASSERT_TRUE(shown_once([](const Shown& s) { return s.has_dialog(); }).has_dialog());
  command("click Remove");
  Shown told = shown_once([](const Shown& s) { return s.has_dialog() && s.dialog("title") != "Remove fairphone-5?"; });
  ASSERT_TRUE(told.has_dialog());
  EXPECT_EQ(told.dialog("title"), "Cannot remove fairphone-5");
  EXPECT_TRUE(told.dialog("message").contains("Permission denied")) << told.dialog("message");
  command("key return");
  Shown after = shown_once([](const Shown& s) { return !s.has_dialog(); });
  EXPECT_EQ(after.count(), 3u);
  EXPECT_EQ(devices_text(), original);
  EXPECT_EQ(devices_mode(), 0640u);
  // The bridge answers its own user only.
  const auto listed = [] {
    std::string ids;
    for (const auto& id : credential_ids()) ids += id + ";";
    return ids;
  };
  // As root the question is asked under the program's user, because a request from root would not
  // be answered.
  EXPECT_EQ(root ? testing::as_user(*user, listed) : listed(), "pixel-8;galaxy-s23;fairphone-5;");

  close_window();
  const auto lines = testing::non_empty_lines(desktop_->stdout_text());
  ASSERT_EQ(lines.size(), 1u) << desktop_->stdout_text();
  EXPECT_TRUE(lines[0].contains("Cannot remove paired device fairphone-5: ")) << lines[0];
  EXPECT_TRUE(lines[0].contains("Permission denied")) << lines[0];
}

TEST_F(PairedDevicesWindow, HundredsOfOddRecordsOpenTheWindowWithRowsOnOneLine) {
  const std::string long_id(1000, 'x');
  const std::string rtl_id = "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xD8\xB3\xD9\x84\xD8\xA7\xD9\x85";  // Hebrew, Arabic
  std::string combining_id = "e";
  // 200 rounds of two marks put 400 combining characters on a single letter, to see that the row
  // keeps its one-line height.
  for (int i = 0; i < 200; ++i) combining_id += "\xCC\x81\xCC\xA3";  // acute and dot below, stacked
  std::string text = "[" + record(long_id, {0xde, 0xad, 0xbe, 0xef}, 1) + "," +
                     record(rtl_id, certificate(rtl_id), 1) + "," + record(combining_id, {}, 1);
  // Starting at 3, after the three odd records, makes the row number equal to the number in the
  // name and the total 400. The cast wraps above 255, so phone-399 gets the byte 143; the bytes
  // need not be unique.
  for (int i = 3; i < 400; ++i) text += "," + record("phone-" + std::to_string(i), {static_cast<uint8_t>(i)}, i);
  write_devices(text + "]");
  ASSERT_NO_FATAL_FAILURE(start());

  Shown window = shown();
  ASSERT_EQ(window.count(), 400u);
  EXPECT_EQ(window.names()[0], long_id);
  EXPECT_EQ(window.names()[1], rtl_id);
  EXPECT_EQ(window.names()[2], combining_id);
  // The three odd records come first in the file, so their rows are at the top of the list, where
  // they are drawn and can be measured.
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(window.row(i)->find("one_line")->boolean);
  }
  EXPECT_TRUE(window.row(0)->find("name_elided")->boolean);

  command("click-remove 399");
  ASSERT_TRUE(shown_once([](const Shown& s) { return s.has_dialog(); }).has_dialog());
  command("click Remove");
  EXPECT_EQ(shown_once([](const Shown& s) { return s.count() == 399; }).count(), 399u);
  // No other record's identifier contains this text, as 399 is the highest number, so a plain
  // search is enough.
  EXPECT_FALSE(devices_text().contains("phone-399"));
  close_window();
}

}  // namespace
}  // namespace tavolet
