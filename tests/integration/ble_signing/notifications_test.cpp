// Desktop notifications of signHash requests from the real tavolet-service: the fake
// phone on a private bus, which also serves as the session bus with a fake
// notification service on it; the requesting program is a child of the test.
#include <sys/prctl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "harness.hpp"
#include "notifications_harness.hpp"
#include "tests/support/certificates.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/forked_client.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/temp_home.hpp"

namespace tavolet {
namespace {

using namespace std::chrono_literals;
using fake::Shown;
using testing::ForkedClient;

// Runs the service binary as a child process and follows one signing request from three sides: the
// status the requesting program gets, the notifications the fake desktop service records, and the
// lines the service logs. Each test calls start() first, because the phone, the notification
// recorder and the service do not exist before it. A test then forks a client with requester(),
// waits for its report, and compares what was shown and logged. The client's process id ties these
// together, as it appears in the notification text.
constexpr uint16_t port = 9001;
const std::string phone = "Zoë's phone";

struct Expected {
  std::string summary;
  std::string body;
};

// GoogleTest builds a new fixture for each test, so the home directory, bus and service start
// afresh. The port number is fixed, however, so two of these tests cannot run at the same time.
class SigningNotifications : public ::testing::Test {
 protected:
  // The service with the fake phone playing `scenario`; `session` false: no session bus.
  void start(const std::string& scenario, bool session = true, bool silent_service = false) {
    // A zero wait asks whether something is listening right now. Another program on the port would
    // otherwise receive the requests meant for the service under test.
    ASSERT_FALSE(testing::wait_for_port(port, 0ms)) << "127.0.0.1:9001 is already taken";
    bluez.emplace(fake::FakeBluezOptions{scenario, {"--advertise-delay-ms", "0", "--reply-delay-ms", "0"}, true});
    // Has to follow bluez, whose bus address it takes. Without a session the optional stays empty,
    // so such a test must not call expect_shown().
    if (session) notifications.emplace(bluez->bus_address(), bluez->directory(), silent_service);

    // The phone's own key, so that its signatures verify with the paired certificate.
    auto der = testing::make_certificate({.key_pem = bluez->key_path(), .common_name = phone});
    std::filesystem::create_directories(home.data_dir());
    std::string text;
    json::Writer w(text);
    // The device list holds one record, with the certificate as an array of numbers: a leading DER
    // byte 0x30 is written as 48. Its device_id has to equal the credentialID that requester()
    // sends.
    w.begin_array().begin_object().key("device_id").string("phone-1").key("pc_name").string("desk");
    w.key("windows_public_key_jwk").string("{}").key("qes_cert_der").begin_array();
    for (uint8_t byte : der) w.integer(uint64_t{byte});
    w.end_array().key("paired_at").integer(int64_t{0}).end_object().end_array();
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the service starts.
    std::ofstream(home.data_dir() / "devices.json") << text;

    testing::ChildOptions options;
    options.program = TAVOLET_SERVICE_BIN;
    options.output_dir = home.path() / "service";
    options.env = testing::service_environment(home.path());
    options.env["SPDLOG_LEVEL"] = "debug";
    if (session) {
      options.env["DBUS_SESSION_BUS_ADDRESS"] = bluez->bus_address();
    } else {
      // Both variables are covered because D-Bus libraries such as sd-bus fall back to a bus
      // socket under XDG_RUNTIME_DIR when no address is set. The developer's own desktop bus could
      // otherwise be picked up.
      options.env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
      options.env["XDG_RUNTIME_DIR"] = std::nullopt;
    }
    service.emplace(options);
    ASSERT_TRUE(testing::wait_for_listening(port, *service)) << service->stderr_text();
  }

  // A program named `name` that authorizes and asks for a signature; it reports the
  // reply's status, or waits to be told and then leaves without one when `leave_early`.
  std::unique_ptr<ForkedClient> requester(const std::string& name, bool leave_early = false) {
    // The name is captured by copy because the callback is handed to an object that outlives this
    // call. Linux keeps at most 15 bytes of a name set with prctl, so a longer one would not match
    // the expected text; "sign-tool" has 9.
    return std::make_unique<ForkedClient>(std::nullopt, [name, leave_early](const auto& report, const auto& until_told) {
      ::prctl(PR_SET_NAME, name.c_str());
      auto authorized = testing::post(port, "/csc/v2/credentials/authorize", R"({"credentialID":"phone-1"})");
      if (!authorized) return report("not authorized");
      auto token = json::parse_value(authorized->body);
      // A reply that is not JSON and one without a SAD member both end as a null pointer here, and
      // the report then carries the status and body to explain it.
      const json::Value* sad = token ? token->find("SAD") : nullptr;
      if (!sad) return report("no SAD: " + std::to_string(authorized->status) + " " + authorized->body);
      testing::HttpConnection connection(port);
      connection.send(testing::make_request(
          "POST", "/csc/v2/signatures/signHash", port,
          R"({"credentialID":"phone-1","SAD":")" + sad->string +
              R"(","hash":["AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"],"hashAlgo":"2.16.840.1.101.3.4.2.1"})",
          {"Content-Type: application/json"}));
      if (leave_early) {
        // The connection stays open until the test gives the word, so the request is still pending
        // when it is dropped.
        until_told();
        connection.reset();
        return report("left");
      }
      auto reply = connection.read_response();
      report(reply ? std::to_string(reply->status) : "no reply");
    });
  }

  // What the service showed, checked in order: one notification, updated in place.
  void expect_shown(const std::vector<Expected>& expected) {
    // Waiting for at least the expected number lets a surplus update end the wait too; the
    // equality check below then fails on it. That check is an ASSERT because the loop indexes
    // shown by position.
    ASSERT_TRUE(notifications->wait_until([&](const auto& shown) { return shown.size() >= expected.size(); }))
        << service->stdout_text();
    auto shown = notifications->shown();
    ASSERT_EQ(shown.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE("notification update " + std::to_string(i));
      EXPECT_EQ(shown[i].app_name, "Tavolet");
      // In the desktop notification protocol a replaces_id of 0 asks for a new notification. Later
      // updates must carry the first one's id, or the user would see several popups.
      EXPECT_EQ(shown[i].replaces_id, i == 0 ? 0u : shown[0].id);
      EXPECT_EQ(shown[i].summary, expected[i].summary);
      EXPECT_EQ(shown[i].body, expected[i].body);
    }
  }

  // Searches everything the service has printed so far, so it says nothing about order or
  // repetition.
  bool logged(const std::string& line) const { return service->stdout_text().find(line) != std::string::npos; }

  // Members are destroyed in reverse order: the service goes first, while the buses and the home
  // directory it uses still exist.
  testing::TempHome home;
  std::optional<fake::FakeBluez> bluez;
  std::optional<fake::FakeNotifications> notifications;
  std::optional<testing::ChildProcess> service;
};

TEST_F(SigningNotifications, ASignedRequestNamesTheProgramAndThePhoneAtEachStep) {
  start("sign");
  auto client = requester("sign-tool");
  auto status = client->next_line();
  ASSERT_EQ(status, "200") << service->stdout_text();
  const std::string program = "sign-tool (pid " + std::to_string(client->pid()) + ")";
  expect_shown({
      {"Signature requested", program + " asks to sign with Zoë's phone. Looking for your phone…"},
      {"Confirm on your phone", program + " asks to sign with Zoë's phone. Confirm or refuse it on your phone."},
      {"Signed", program + " asked to sign with Zoë's phone."},
  });
  // The log writes the program differently from the notification: for pid 4242 it is
  // "sign-tool[4242]" here and "sign-tool (pid 4242)" there.
  EXPECT_TRUE(logged("signHash from sign-tool[" + std::to_string(client->pid()) + "] for phone-1: signed"))
      << service->stdout_text();
}

// Notification bodies may contain markup, so the name must arrive escaped, with & as &amp; and <
// as &lt;, or the desktop could render it as bold text.
TEST_F(SigningNotifications, MarkupInTheProgramsNameIsShownAsText) {
  start("reject");
  auto client = requester("<b>x&y</b>");
  ASSERT_EQ(client->next_line(), "403");
  const std::string program = "&lt;b&gt;x&amp;y&lt;/b&gt; (pid " + std::to_string(client->pid()) + ")";
  ASSERT_TRUE(notifications->wait_until([](const auto& shown) { return shown.size() >= 3; }));
  auto shown = notifications->shown();
  EXPECT_EQ(shown.back().summary, "Refused on the phone");
  EXPECT_EQ(shown.back().body, program + " asked to sign with Zoë's phone.");
  EXPECT_TRUE(logged("for phone-1: refused on the phone"));
}

TEST_F(SigningNotifications, NoPhoneInRangeEndsAsPhoneNotFound) {
  start("not-in-range");
  auto client = requester("sign-tool");
  ASSERT_EQ(client->next_line(), "503");
  const std::string program = "sign-tool (pid " + std::to_string(client->pid()) + ")";
  // Just two updates are expected: with no phone found, the step that asks for confirmation must
  // not appear.
  expect_shown({
      {"Signature requested", program + " asks to sign with Zoë's phone. Looking for your phone…"},
      {"Phone not found", program + " asked to sign with Zoë's phone."},
  });
  EXPECT_TRUE(logged("for phone-1: phone not found"));
}

TEST_F(SigningNotifications, AnAbandonedRequestEndsAsCancelled) {
  start("sign");
  auto client = requester("sign-tool", /*leave_early=*/true);
  const std::string program = "sign-tool (pid " + std::to_string(client->pid()) + ")";
  // The client is released only after the first notification is up; leaving sooner could end the
  // request before there was anything to cancel.
  ASSERT_TRUE(notifications->wait_until([](const auto& shown) { return !shown.empty(); }));
  client->finish();
  expect_shown({
      {"Signature requested", program + " asks to sign with Zoë's phone. Looking for your phone…"},
      {"Signing cancelled", program + " asked to sign with Zoë's phone."},
  });
  // Polled, because the client leaves without a reply whose arrival would show that the service is
  // done with the request.
  EXPECT_TRUE(testing::eventually([&] { return logged("for phone-1: cancelled"); }));
}

TEST_F(SigningNotifications, WithoutASessionBusSigningIsUnchanged) {
  start("sign", /*session=*/false);
  auto client = requester("sign-tool");
  ASSERT_EQ(client->next_line(), "200");
  EXPECT_TRUE(logged("for phone-1: signed"));
  EXPECT_EQ(service->stdout_text().find(" error "), std::string::npos) << service->stdout_text();
}

TEST_F(SigningNotifications, AServiceThatNeverAnswersDoesNotHoldUpSigning) {
  start("sign", /*session=*/true, /*silent_service=*/true);
  auto client = requester("sign-tool");
  ASSERT_EQ(client->next_line(), "200");
  EXPECT_TRUE(logged("for phone-1: signed"));
  // Shows that the silent service really was called; otherwise the test would also pass if no
  // notification had been attempted.
  EXPECT_FALSE(notifications->shown().empty());
}

}  // namespace
}  // namespace tavolet
