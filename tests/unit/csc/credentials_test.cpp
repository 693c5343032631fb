// The credentials list and authorize endpoints, and the reply writers.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "core/csc/records.hpp"
#include "core/csc/credentials.hpp"
#include "core/csc/json_body.hpp"
#include "core/csc/router.hpp"
#include "core/sad/sad_environment.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/test_server.hpp"

namespace tavolet {
namespace {

using testing::make_request;

TEST(ReplyWriters, WriteCompactJsonWithEscapes) {
  EXPECT_EQ(credentials_list_reply({}), R"({"credentialIDs":[]})");
  EXPECT_EQ(credentials_list_reply({"a", "b"}), R"({"credentialIDs":["a","b"]})");
  EXPECT_EQ(credentials_list_reply({std::string("q\"b\\s/\x01\x1f\n\té", 12)}),
            "{\"credentialIDs\":[\"q\\\"b\\\\s/\\u0001\\u001f\\n\\t\xc3\xa9\"]}");
  EXPECT_EQ(authorize_reply("tok", 120), R"({"SAD":"tok","expiresIn":120})");
  EXPECT_EQ(to_json(SignHashResponse{{"c2ln"}}), R"({"signatures":["c2ln"]})");
  EXPECT_EQ(to_json(SignHashResponse{}), R"({"signatures":[]})");
}

std::optional<testing::HttpResponse> list(uint16_t port, std::string_view body = {},
                                          std::vector<std::string> headers = {}) {
  return testing::round_trip(port, make_request("POST", "/csc/v2/credentials/list", port, body, headers));
}

TEST(CredentialsList, ListsEveryDeviceInStoreOrder) {
  struct Case {
    std::vector<std::string> ids;
    std::string json;
  };
  // Nothing is sorted or merged: the second case keeps phone-b first and the third keeps both
  // entries of the same name. In the raw strings the backslashes belong to the JSON, so the last
  // case expects the escaped form of its quote, tab and control character.
  const Case cases[] = {
      {{}, R"({"credentialIDs":[]})"},
      {{"phone-b", "phone-a"}, R"({"credentialIDs":["phone-b","phone-a"]})"},
      {{"same", "other", "same"}, R"({"credentialIDs":["same","other","same"]})"},
      {{"quote\"tab\tctl\x02"}, R"({"credentialIDs":["quote\"tab\tctl\u0002"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    testing::TestServer server(testing::make_state(c.ids));
    auto reply = list(server.port());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->header("content-type"), "application/json");
    EXPECT_EQ(reply->body, c.json);
  }
}

// Bodies that are not JSON, or that give credentialID the wrong type, must not turn a list call
// into an error, and a query string must not keep the path from matching.
TEST(CredentialsList, IgnoresTheRequestBodyAndItsType) {
  testing::TestServer server(testing::make_state({"phone-1"}));
  const std::pair<std::string, std::vector<std::string>> requests[] = {
      {"", {}},
      {"{}", {"Content-Type: application/json"}},
      {"not json at all", {"Content-Type: text/plain"}},
      {"{\"credentialID\":5}", {"Content-Type: application/xml"}},
  };
  for (const auto& [body, headers] : requests) {
    auto reply = list(server.port(), body, headers);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, R"({"credentialIDs":["phone-1"]})");
  }
  auto with_query = testing::round_trip(server.port(), make_request("POST", "/csc/v2/credentials/list?x=1", server.port()));
  ASSERT_TRUE(with_query);
  EXPECT_EQ(with_query->status, 200);
}

std::optional<testing::HttpResponse> authorize(uint16_t port, std::string_view body) {
  return testing::post(port, "/csc/v2/credentials/authorize", body);
}

TEST(CredentialsAuthorize, RefusesCredentialsThatNameNoPairedDevice) {
  struct Case {
    std::vector<std::string> store;
    std::string credential;
  };
  // Names are compared exactly: another case, a space at either end or a mere prefix does not
  // match. An empty name matches nothing either, even with an empty store.
  const Case cases[] = {
      {{"phone-1"}, "Phone-1"}, {{"phone-1"}, "phone-1 "}, {{"phone-1"}, " phone-1"},
      {{"phone-1"}, "phone-"},  {{"phone-1"}, ""},         {{}, "phone-1"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.credential + "\"");
    testing::TestServer server(testing::make_state(c.store));
    // The name is put into the JSON as it stands, so the cases must not contain characters that
    // need escaping.
    auto reply = authorize(server.port(), R"({"credentialID":")" + c.credential + "\"}");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 404);
    EXPECT_EQ(reply->body, "");
    EXPECT_FALSE(reply->header("content-type"));
  }
}

TEST(CredentialsAuthorize, IssuesAFreshTokenForAPairedDevice) {
  // phone-1 is stored twice, so the calls below also show that a duplicate entry does not stop a
  // token from being issued.
  auto state = testing::make_state({"phone-0", "phone-1", "phone-1"});
  testing::TestServer server(state);
  // The re delimiter is needed because the pattern itself contains a closing parenthesis followed
  // by a quote, which would end a plain raw string.
  const std::regex shape(R"re(\{"SAD":"([A-Za-z0-9_-]+)","expiresIn":120\})re");
  std::vector<std::string> tokens;
  // The numSignatures values 0 and 1000 are both accepted. The last body is an array, whose values
  // are taken as the request's fields by position.
  for (std::string body : {R"({"credentialID":"phone-1"})", R"({"credentialID":"phone-1","numSignatures":0})",
                           R"({"credentialID":"phone-1","numSignatures":1000,"description":"x"})",
                           R"(["phone-1",1,null])"}) {
    SCOPED_TRACE(body);
    auto reply = authorize(server.port(), body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->header("content-type"), "application/json");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(reply->body, match, shape)) << reply->body;
    tokens.push_back(match[1]);
    EXPECT_TRUE(state.sad->validate(tokens.back(), "phone-1")) << "token bound to the credential";
    EXPECT_FALSE(state.sad->validate(tokens.back(), "phone-0"));
  }
  // std::unique only finds equal neighbours, so the tokens are sorted first; it returns the old
  // end exactly when no token occurs twice.
  std::sort(tokens.begin(), tokens.end());
  EXPECT_EQ(std::unique(tokens.begin(), tokens.end()), tokens.end()) << "every call issues a new token";
}

// A clock or random source that fails, as SAD issue may meet them.
class BrokenEnvironment : public SadEnvironment {
 public:
  // One flag selects the failing part: true leaves the clock working and breaks the random source,
  // false does the reverse. The working part is passed on to the system's environment, so exactly
  // one failure is tested at a time.
  explicit BrokenEnvironment(bool clock_works) : clock_works_(clock_works) {}
  Result<uint64_t> now() const override {
    if (clock_works_) return system_sad_environment().now();
    return fail("clock before the epoch");
  }
  Result<void> random(std::span<uint8_t> out) const override {
    if (!clock_works_) return system_sad_environment().random(out);
    return fail("random source unavailable");
  }

 private:
  bool clock_works_;
};

TEST(CredentialsAuthorize, AFailedTokenIssueIsAnswered500AndTheServerGoesOn) {
  for (bool clock_works : {true, false}) {
    SCOPED_TRACE(clock_works ? "random source fails" : "clock fails");
    const BrokenEnvironment environment(clock_works);  // outlives the server below
    auto state = testing::make_state({"phone-1"});
    http::Router router = build_router(state);
    // Puts a handler on the authorize path that passes in the failing environment; the rest of the
    // router stays as build_router made it, which the info request below depends on.
    router.add(json_route<AuthorizeRequest>("/csc/v2/credentials/authorize", [state, &environment](AuthorizeRequest request) {
      return credentials_authorize(state, std::move(request), environment);
    }));
    {
      testing::TestServer server(std::move(router));
      testing::HttpConnection connection(server.port());
      // Both requests go out in one send on one connection. Replies come back in the order of the
      // requests, so the second can only arrive if the connection survives the 500.
      ASSERT_TRUE(connection.send(make_request("POST", "/csc/v2/credentials/authorize", server.port(),
                                               R"({"credentialID":"phone-1"})", {"Content-Type: application/json"}) +
                                  make_request("GET", "/csc/v2/info", server.port())));
      auto failed = connection.read_response();
      ASSERT_TRUE(failed);
      EXPECT_EQ(failed->status, 500);
      EXPECT_EQ(failed->body, "");
      EXPECT_FALSE(failed->header("content-type"));
      // Getting the info reply here shows that the failed call left neither the connection nor the
      // server unusable.
      auto next = connection.read_response();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->status, 200);
    }
  }
}

}  // namespace
}  // namespace tavolet
