// The rows the desktop program builds from the store's records: name, detail with the
// pairing date in local time (seconds or milliseconds) and an expired certificate.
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

PairedDevice device(std::string id, std::vector<uint8_t> der, int64_t paired_at) {
  return PairedDevice{std::move(id), "desk", "{}", std::move(der), paired_at, std::nullopt};
}

std::vector<uint8_t> certificate(std::string common_name, std::chrono::seconds not_after = 24h * 365) {
  testing::CertificateSpec wanted;
  wanted.common_name = std::move(common_name);
  wanted.organization = "Tavolet test";
  wanted.not_before = -24h * 30;
  wanted.not_after = not_after;
  return testing::make_certificate(wanted);
}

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
    EXPECT_EQ(rows[i].key.device_id, devices[i].device_id);
    EXPECT_EQ(rows[i].key.qes_cert_der, devices[i].qes_cert_der);
  }
}

TEST(DeviceRows, ExpiryIsJudgedAgainstTheGivenTime) {
  const auto der = certificate("Phone", 1h);
  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(device_rows({device("p", der, 0)}, now)[0].entry.detail, "p");
  EXPECT_EQ(device_rows({device("p", der, 0)}, now + 2h)[0].entry.detail, "p · certificate expired");
}

}  // namespace
}  // namespace tavolet
