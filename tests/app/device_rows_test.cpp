// The rows the desktop program builds from the store's records: name, detail with the
// pairing date in local time (seconds or milliseconds) and an expired certificate; and
// which rows keep their id when the list changes.
#include "app/device_rows.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "tests/support/certificates.hpp"

namespace tavolet {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_seconds;

// Sets TZ for one test and puts the old value back.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    // Copied before setenv, which may invalidate the pointer. An unset TZ leaves old_ empty, and
    // the destructor then removes the variable: an empty TZ would not mean the same as none.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Only the id, the certificate and the pairing time vary between the tests' records; "desk" turns
// up in none of the expected rows.
PairedDevice device(std::string id, std::vector<uint8_t> der, int64_t paired_at) {
  return PairedDevice{std::move(id), "desk", "{}", std::move(der), paired_at, std::nullopt};
}

// A negative `not_after` gives a certificate that has already expired. The validity starts 30 days
// back, so even -1h still lies after its beginning.
std::vector<uint8_t> certificate(std::string common_name, std::chrono::seconds not_after = 24h * 365) {
  testing::CertificateSpec wanted;
  wanted.common_name = std::move(common_name);
  wanted.organization = "Tavolet test";
  wanted.not_before = -24h * 30;
  wanted.not_after = not_after;
  return testing::make_certificate(wanted);
}

// Zero and negative times count as no pairing time. The unit changes exactly at 100'000'000'000:
// one less is still taken as seconds, the value itself as milliseconds, giving 100'000'000 s.
// Milliseconds are cut to whole seconds, so the trailing 999 is dropped.
TEST(DeviceRows, PairedAtBelowOneHundredBillionIsSecondsAboveItMilliseconds) {
  EXPECT_EQ(pairing_time(0), std::nullopt);
  EXPECT_EQ(pairing_time(-1'715'556'600), std::nullopt);
  EXPECT_EQ(pairing_time(1), sys_seconds(1s));
  EXPECT_EQ(pairing_time(99'999'999'999), sys_seconds(99'999'999'999s));
  EXPECT_EQ(pairing_time(100'000'000'000), sys_seconds(100'000'000s));
  EXPECT_EQ(pairing_time(1'715'556'600'999), sys_seconds(1'715'556'600s));
  EXPECT_EQ(pairing_time(INT64_MAX), sys_seconds(std::chrono::seconds(INT64_MAX / 1000)));
}

TEST(DeviceRows, DateIsTheLocalCalendarDayWithAnEnglishMonth) {
  struct Case {
    const char* zone;
    int64_t seconds;
    std::string date;
  };
  // 1'715'556'600 is 23:30 UTC on 12 May 2024. POSIX zone strings count westwards, so "JST-9" is
  // nine hours ahead, 08:30 on the 13th, and "EST5" five hours behind, 18:30 on the 12th. The last
  // two rows check a day without a leading zero and the largest value read as seconds.
  const Case cases[] = {
      {"UTC0", 1'715'556'600, "12 May 2024"},
      {"JST-9", 1'715'556'600, "13 May 2024"},
      {"EST5", 1'715'556'600, "12 May 2024"},
      {"UTC0", 100'000'000, "3 March 1973"},
      {"UTC0", 99'999'999'999, "16 November 5138"},
  };
  for (const auto& c : cases) {
    TimeZone zone(c.zone);
    EXPECT_EQ(local_date(sys_seconds(std::chrono::seconds(c.seconds))), c.date) << c.zone << " " << c.seconds;
  }
}

TEST(DeviceRows, NameAndDetailFollowTheCertificateAndThePairingTime) {
  TimeZone zone("UTC0");
  testing::CertificateSpec no_cn;
  no_cn.organization = "Only an organisation";
  // The third record has a certificate without a common name, the next two have bytes that give no
  // name at all: these rows show the device id instead, and none is called expired. Times 0 and -4
  // leave the date out. The last record repeats the first and must still get a row of its own.
  const std::vector<PairedDevice> devices = {
      device("pixel-8", certificate("Alice's Pixel"), 1'715'556'600),
      device("galaxy", certificate("Work phone", -1h), 1'704'063'600'000),
      device("no-cn", testing::make_certificate(no_cn), 0),
      device("garbage", {0x30, 0x03, 0x02, 0x01, 0x00, 0xff}, -4),
      device("empty", {}, 100'000'000'000),
      device("pixel-8", certificate("Alice's Pixel"), 1'715'556'600),
  };
  const auto rows = device_rows(devices, std::chrono::system_clock::now());
  ASSERT_EQ(rows.size(), devices.size());
  // Ids follow the position in the list, so the two equal records become device-0 and device-5.
  // 1'704'063'600'000 is read as milliseconds, 23:00 UTC on 31 December 2023.
  const std::vector<DeviceEntry> expected = {
      {"device-0", "pixel-8 · paired 12 May 2024", "Alice's Pixel"},
      {"device-1", "galaxy · paired 31 December 2023 · certificate expired", "Work phone"},
      {"device-2", "no-cn", "no-cn"},
      {"device-3", "garbage", "garbage"},
      {"device-4", "empty · paired 3 March 1973", "empty"},
      {"device-5", "pixel-8 · paired 12 May 2024", "Alice's Pixel"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].entry, expected[i]);
    // The key carries the record's own id and certificate bytes, even those that cannot be read as
    // a certificate.
    EXPECT_EQ(rows[i].key.device_id, devices[i].device_id);
    EXPECT_EQ(rows[i].key.qes_cert_der, devices[i].qes_cert_der);
  }
}

TEST(DeviceRows, ExpiryIsJudgedAgainstTheGivenTime) {
  const auto der = certificate("Phone", 1h);
  // The certificate ends one hour from now, so moving only the time passed in, by two hours, turns
  // the same record into an expired one. Pairing time 0 keeps a date out of the detail.
  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(device_rows({device("p", der, 0)}, now)[0].entry.detail, "p");
  EXPECT_EQ(device_rows({device("p", der, 0)}, now + 2h)[0].entry.detail, "p · certificate expired");
}

// Rows named by key letter: "A" is device "A" with certificate {1}, "A'" the same
// device re-paired with certificate {2}.
std::vector<DeviceRow> rows_of(const std::vector<std::string>& keys, const std::vector<std::string>& ids = {}) {
  std::vector<DeviceRow> rows;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    DeviceRow row;
    // Only the first letter becomes the device id, so "A" and "A'" differ in the certificate
    // alone.
    row.key = DeviceKey{keys[i].substr(0, 1), {static_cast<uint8_t>(keys[i].size() == 1 ? 1 : 2)}};
    // The full key string serves as the name, which lets a test see which row came back. A row
    // without a given id gets "fresh", so an id that was never assigned would stand out in the
    // result.
    row.entry = {i < ids.size() ? ids[i] : "fresh", "", keys[i]};
    rows.push_back(std::move(row));
  }
  return rows;
}

TEST(DeviceRows, RowsStillListedKeepTheirIdsInOrderAndNewOnesGetIdsNeverUsed) {
  struct Case {
    const char* what;
    std::vector<std::string> shown, shown_ids, fresh;
    std::vector<std::string> ids;  // of the rows returned
    std::size_t next_id;           // afterwards; 7 before
  };
  // A row keeps its id only if device and certificate both match, and each shown row passes its id
  // on once: with {"A"} shown and {"A", "A"} fresh, the first copy keeps device-0 and the second
  // takes device-7. When {"A", "B"} becomes {"B", "A"}, only one can stay in order; A keeps
  // device-0 and B counts as new.
  const Case cases[] = {
      {"one added at the end", {"A", "B"}, {"device-0", "device-1"}, {"A", "B", "C"}, {"device-0", "device-1", "device-7"}, 8},
      {"one added between", {"A", "B"}, {"device-0", "device-1"}, {"A", "C", "B"}, {"device-0", "device-7", "device-1"}, 8},
      {"one gone", {"A", "B", "C"}, {"device-0", "device-1", "device-2"}, {"A", "C"}, {"device-0", "device-2"}, 7},
      {"re-paired with another certificate", {"A", "B"}, {"device-0", "device-1"}, {"A'", "B"}, {"device-7", "device-1"}, 8},
      {"listed twice", {"A", "A"}, {"device-0", "device-1"}, {"A", "B", "A"}, {"device-0", "device-7", "device-1"}, 8},
      {"a second copy added", {"A"}, {"device-0"}, {"A", "A"}, {"device-0", "device-7"}, 8},
      {"reordered: the kept rows stay in order", {"A", "B"}, {"device-0", "device-1"}, {"B", "A"}, {"device-7", "device-0"}, 8},
      {"all gone", {"A"}, {"device-0"}, {}, {}, 7},
      {"none shown", {}, {}, {"A", "B"}, {"device-7", "device-8"}, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts above every shown id, so a new id cannot equal a kept one. It moves on by one for
    // each new row and stays at 7 when rows only disappear.
    std::size_t next_id = 7;
    const auto followed = follow_rows(rows_of(c.shown, c.shown_ids), rows_of(c.fresh), next_id);
    std::vector<std::string> ids, names;
    for (const auto& row : followed) {
      ids.push_back(row.entry.id);
      names.push_back(row.entry.name);
    }
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(names, c.fresh) << "the rows are the fresh ones, in their order";
    EXPECT_EQ(next_id, c.next_id);
  }
}

}  // namespace
}  // namespace tavolet
