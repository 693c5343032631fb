// The JSON body reader: Content-Type rule, length limit, read failures and the
// parse replies, checked over real sockets where the wire matters.
#include "core/csc/json_body.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>

#include "core/csc/records.hpp"
#include "core/csc/router.hpp"
#include "core/util/log.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/test_server.hpp"

namespace tavolet {
namespace {

using testing::HttpConnection;
using testing::make_request;

// Goes with status 400 in the tests below, for text the reader could not get through. The next
// prefix goes with 422, for a value that does not fit the target record.
constexpr std::string_view parse_prefix = "Failed to parse the request body as JSON: ";
constexpr std::string_view data_prefix = "Failed to deserialize the JSON body into the target type: ";
constexpr std::string_view authorize_path = "/csc/v2/credentials/authorize";
constexpr std::string_view sign_hash_path = "/csc/v2/signatures/signHash";
constexpr std::string_view info_path = "/csc/v2/credentials/info";

TEST(JsonContentType, AcceptsJsonMediaTypesOnly) {
  // Type names match in any letter case, and a `+json` suffix counts as JSON. Blanks or a tab may
  // stand around the semicolon, a trailing semicolon may have nothing after it, and a quoted value
  // may hold a semicolon or an escaped quote.
  const std::string_view accepted[] = {
      "application/json",
      "APPLICATION/JSON",
      "Application/Json",
      "application/json; charset=utf-8",
      "application/json;charset=UTF-8",
      "application/json ; charset=\"utf-8\"",
      "application/json;\tcharset=utf-8",
      "application/json;",
      "application/json; a=1; b=\"x;y\\\"z\"",
      "application/problem+json",
      "application/vnd.api+JSON; charset=utf-8",
  };
  for (auto value : accepted) EXPECT_TRUE(is_json_content_type(value)) << value;
  // Near misses, each breaking one rule. The subtype must be `json` or end in `+json`, so
  // `json-seq` and `json+xml` fail. No blanks are allowed around the slash or the equals sign, a
  // parameter needs both a name and a value, a quote must be closed, and a list of two types is
  // not a type.
  const std::string_view refused[] = {
      "",
      "text/plain",
      "text/json",
      "application/jsonx",
      "application/xjson",
      "application/json-seq",
      "application/json+xml",
      "application",
      "application/",
      "/json",
      "*/*",
      "application/*",
      "application /json",
      "application/ json",
      "application/json charset=utf-8",
      "application/json; charset",
      "application/json; charset=",
      "application/json; =utf-8",
      "application/json; charset = utf-8",
      "application/json; charset=\"utf-8",
      "application/json, text/plain",
      "application/json\x01",
      "application/json; charset=\xc3\xa9",
  };
  for (auto value : refused) EXPECT_FALSE(is_json_content_type(value)) << value;
}

// Captures what the "csc" logger writes while it lives.
class LogCapture {
 public:
  // The sink is added to the shared "csc" logger, so create the capture before sending the
  // requests whose log lines a test wants to see.
  LogCapture() : logger_(log::get("csc")), sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_)) {
    // Level and message only, with no timestamp, so that tests can search for fixed text such as
    // "trace rejecting request". The pattern belongs to this sink and leaves the logger's other
    // sinks as they were.
    sink_->set_pattern("%l %v");
    level_ = logger_->level();
    logger_->sinks().push_back(sink_);
    // The logger drops messages below its own level before any sink sees them, so adding the sink
    // would not be enough to catch trace lines.
    logger_->set_level(spdlog::level::trace);
  }
  ~LogCapture() {
    // The logger outlives this object. The sink has to leave it before stream_ is destroyed, since
    // the sink writes through a reference to that stream. Erasing compares pointers, so just this
    // capture's sink goes.
    auto& sinks = logger_->sinks();
    std::erase(sinks, sink_);
    logger_->set_level(level_);
  }
  std::string text() {
    sink_->flush();
    return stream_.str();
  }

 private:
  // Declared before sink_, which is constructed with a reference to it. Members are destroyed in
  // reverse order, so the stream also outlasts this object's hold on the sink.
  std::ostringstream stream_;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  spdlog::level::level_enum level_;
};

// The body routes with a handler that only counts its calls.
class BodyReaderTest : public ::testing::Test {
 protected:
  // Builds the router while the members are being initialized, so make_router() may use only
  // members declared before server.
  BodyReaderTest() : server(make_router()) {}

  http::Router make_router() {
    http::Router router = build_router(testing::make_state({"phone-1"}));
    // The tests rely on this handler being the one that answers the authorize path, while the
    // other paths keep what build_router gave them. The init-capture copies the shared pointer, so
    // the handler shares the vector without holding a pointer to the fixture.
    router.add(json_route<AuthorizeRequest>(std::string(authorize_path), [calls = calls](AuthorizeRequest request) {
      // The coroutine is a lambda without captures that takes everything as parameters, because
      // parameters are moved into the coroutine frame. Captures would stay in the closure object,
      // which may be gone by the time the coroutine runs.
      return [](std::shared_ptr<std::vector<std::string>> calls, AuthorizeRequest request) -> boost::asio::awaitable<http::Reply> {
        // Flattens the record to one comparable line: id "phone-1", count 3 and description "d"
        // give "phone-1|3|d". An absent field and an explicit null both show as "null".
        std::string seen = request.credentialID + "|" +
                           (request.numSignatures ? std::to_string(*request.numSignatures) : "null") + "|" +
                           request.description.value_or("null");
        {
          // Handlers run on the server's side while the test thread reads the count, so both take
          // the same lock. The block ends the lock before the reply is returned.
          std::lock_guard lock(mutex());
          calls->push_back(seen);
        }
        // Echoing the line lets a test check the parsed record from the reply alone. The content
        // type differs from the text/plain of a rejection.
        co_return http::Reply{200, seen, "text/x-test", {}};
      }(calls, std::move(request));
    }));
    return router;
  }
  // Static, so the handler can reach it without a fixture pointer. The function-local object is
  // created once, on first use, and shared by every fixture instance.
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  // Zero shows that no request got past the reader to the authorize handler. Requests to other
  // paths are not counted.
  size_t call_count() {
    std::lock_guard lock(mutex());
    return calls->size();
  }

  std::optional<testing::HttpResponse> post(std::string_view path, std::string_view body,
                                            std::string_view content_type = "application/json") {
    return testing::post(server.port(), path, body, content_type);
  }

  // Must stay above server: members are initialized in declaration order, and server's initializer
  // calls make_router(), which copies this pointer into the handler.
  std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
  testing::TestServer server;
};

// Returns void because ASSERT_TRUE leaves the function with a plain return. Comparing the whole
// body, not a part, pins the exact wording and position.
void expect_rejection(const std::optional<testing::HttpResponse>& reply, int status, std::string_view text) {
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, status);
  EXPECT_EQ(reply->header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply->body, text);
}

TEST_F(BodyReaderTest, RefusesBodiesThatAreNotLabelledJson) {
  // The body itself is valid for the route, so the Content-Type alone decides between 415 and 200.
  const std::string body = R"({"credentialID":"phone-1"})";
  for (std::string_view content_type : {"", "text/plain", "text/json", "application/jsonx", "application/x-www-form-urlencoded"}) {
    SCOPED_TRACE(content_type);
    expect_rejection(post(authorize_path, body, content_type), 415,
                     "Expected request with `Content-Type: application/json`");
  }
  // Two Content-Type headers are refused even though both are acceptable and identical. The
  // request is built by hand because post() takes a single content type.
  auto twice = testing::round_trip(
      server.port(), make_request("POST", authorize_path, server.port(), body,
                                  {"Content-Type: application/json", "Content-Type: application/json"}));
  expect_rejection(twice, 415, "Expected request with `Content-Type: application/json`");
  EXPECT_EQ(call_count(), 0u);
  for (std::string_view content_type : {"application/json; charset=utf-8", "APPLICATION/JSON", "application/problem+json"}) {
    SCOPED_TRACE(content_type);
    auto reply = post(authorize_path, body, content_type);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
  }
  // One call for each of the three accepted types, on top of the zero checked after the refusals.
  EXPECT_EQ(call_count(), 3u);
}

// text owns its characters because the cases build it by concatenation, and a view of such a
// temporary would dangle. path can be a view since it points at a constant.
struct ParseCase {
  std::string_view path;
  std::string body;
  int status;
  std::string text;  // the whole reply text
};

TEST_F(BodyReaderTest, AnswersUnreadableJsonWithTheReadersDetail) {
  const std::string p(parse_prefix), d(data_prefix);
  const ParseCase cases[] = {
      {authorize_path, "", 400, p + "EOF while parsing a value at line 1 column 0"},
      {authorize_path, "{}", 422, d + "missing field `credentialID` at line 1 column 2"},
      {authorize_path, R"({"credentialID": 5})", 422,
       d + "credentialID: invalid type: integer `5`, expected a string at line 1 column 18"},
      {authorize_path, R"({"credentialID":"a","credentialID":"b"})", 422,
       d + "duplicate field `credentialID` at line 1 column 34"},
      {authorize_path, R"(["phone-1"])", 422,
       d + "invalid length 1, expected struct AuthorizeRequest with 3 elements at line 1 column 11"},
      {authorize_path, R"(["a",null,null,null])", 400, p + "trailing characters at line 1 column 16"},
      {authorize_path, "5", 422, d + "invalid type: integer `5`, expected struct AuthorizeRequest at line 1 column 1"},
      {authorize_path, R"({"credentialID":"a"} x)", 400, p + "trailing characters at line 1 column 22"},
      {authorize_path, "[", 400, p + "EOF while parsing a list at line 1 column 1"},
      {authorize_path, R"({"credentialID")", 400, p + "EOF while parsing an object at line 1 column 15"},
      {authorize_path, R"({"credentialID":"a)", 400, p + "credentialID: EOF while parsing a string at line 1 column 18"},
      {authorize_path, R"({"credentialID" "a"})", 400, p + "expected `:` at line 1 column 17"},
      {authorize_path, R"({"credentialID":tru})", 400, p + "credentialID: expected ident at line 1 column 20"},
      {authorize_path, R"({"credentialID":})", 400, p + "credentialID: expected value at line 1 column 17"},
      {authorize_path, R"({credentialID:1})", 400, p + "key must be a string at line 1 column 2"},
      {authorize_path, R"({"credentialID":"a",})", 400, p + "trailing comma at line 1 column 21"},
      {authorize_path, "{\n  \"credentialID\": \"a\\q\"\n}", 400, p + "credentialID: invalid escape at line 2 column 22"},
      {authorize_path, "{\"zz\":\"ab\tc\"}", 400, p + "zz: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
      {authorize_path, "{\"zz\":{\"ab\tc\":1}}", 400, p + "zz: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 10"},
      {authorize_path, "{\"zz\":[\"ab\tc\"]}", 400, p + "zz: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 10"},
      {authorize_path, "{\"zz\":\"ab\nc\"}", 400, p + "zz: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
      {authorize_path, "{\"credentialID\":\"ab\nc\"}", 400, p + "credentialID: control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {authorize_path, "{\"ab\tc\":1}", 400, p + "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 5"},
      {info_path, R"({"credentialID":"p256","":{"certInfo"0}})", 400, p + ": expected `:` at line 1 column 38"},
      {info_path, R"({"credentialID":"p256","":[1,{"x"0}]})", 400, p + ": expected `:` at line 1 column 34"},
      {info_path, R"({"":tru})", 400, p + ": expected ident at line 1 column 8"},
      {info_path, R"({"credentialID":"p256","" 0})", 400, p + "expected `:` at line 1 column 27"},
      {sign_hash_path, R"({"credentialID":"a","SAD":"s","hash":[]})", 422,
       d + "missing field `hashAlgo` at line 1 column 40"},
      {sign_hash_path, R"({"credentialID":"a","SAD":"s","hash":"h","hashAlgo":"x"})", 422,
       d + "hash: invalid type: string \"h\", expected a sequence at line 1 column 40"},
      {sign_hash_path, R"({"credentialID":"a","SAD":"s","hash":["h",7],"hashAlgo":"x"})", 422,
       d + "hash[1]: invalid type: integer `7`, expected a string at line 1 column 43"},
  };
  // A fourth array element gets 400 at the byte where it starts, although the text is valid JSON,
  // whereas too few elements get 422.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    expect_rejection(post(c.path, c.body), c.status, c.text);
  }
  EXPECT_EQ(call_count(), 0u);
}

TEST_F(BodyReaderTest, NumSignaturesMustBeAnUnsigned32BitIntegerOrNull) {
  struct Case {
    std::string value;
    int status;
    std::string_view detail_start;  // after the 422 prefix
  };
  // The range runs from 0 to 4294967295, both included. `1e3` is refused although it equals 1000,
  // because a number with an exponent counts as floating point. Its expected text stops after the
  // digits and leaves the rest of the number's format open.
  const Case cases[] = {
      {"-1", 422, "numSignatures: invalid value: integer `-1`, expected u32"},
      {"4294967296", 422, "numSignatures: invalid value: integer `4294967296`, expected u32"},
      {"1.5", 422, "numSignatures: invalid type: floating point `1.5`, expected u32"},
      {"1e3", 422, "numSignatures: invalid type: floating point `1000"},
      {"\"3\"", 422, "numSignatures: invalid type: string \"3\", expected u32"},
      {"null", 200, ""},
      {"0", 200, ""},
      {"4294967295", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The value is spliced in as raw JSON, so the string case carries its own quotes.
    auto reply = post(authorize_path, R"({"credentialID":"phone-1","numSignatures":)" + c.value + "}");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    if (c.status == 422) {
      EXPECT_TRUE(reply->body.starts_with(std::string(data_prefix) + std::string(c.detail_start))) << reply->body;
    }
  }
}

TEST_F(BodyReaderTest, HandsTheRecordToTheHandler) {
  struct Case {
    std::string body;
    std::string seen;
  };
  // Members may come in any order, unknown ones are skipped however deeply they nest, and blanks
  // around the document are ignored. The array form fills the fields by position: id, count,
  // description.
  const Case cases[] = {
      {R"({"credentialID":"phone-1"})", "phone-1|null|null"},
      {R"({"description":"d","numSignatures":3,"credentialID":"phone-1"})", "phone-1|3|d"},
      {R"({"credentialID":"phone-1","numSignatures":null,"description":null})", "phone-1|null|null"},
      {R"({"credentialID":"phone-1","extra":{"nested":[1,{"x":null}]},"more":[true]})", "phone-1|null|null"},
      {R"(["phone-1",null,null])", "phone-1|null|null"},
      {R"(["phone-1",1000,"why"])", "phone-1|1000|why"},
      {" \n\t{\"credentialID\":\"phone-1\"}\r\n ", "phone-1|null|null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto reply = post(authorize_path, c.body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, c.seen);
  }
  // An empty hash list is the handler's business, not the reader's.
  auto sign = post(sign_hash_path, R"({"credentialID":"a","SAD":"s","hash":[],"hashAlgo":"x"})");
  ASSERT_TRUE(sign);
  // The reader's rejections are text/plain, so any other type, or none, means the request got
  // through to the handler. The status is left open.
  EXPECT_FALSE(sign->header("content-type").value_or("").starts_with("text/plain"));
}

// A JSON body of exactly `size` bytes that the reader accepts.
std::string body_of_size(size_t size) {
  // The head is 41 bytes and the tail 2. Their sum is the 43 that the size check in the limit test
  // subtracts, so a change here must be made there too.
  std::string head = R"({"credentialID":"phone-1","description":")";
  std::string tail = R"("})";
  // size must be at least 43, since a smaller one would wrap around in unsigned arithmetic and ask
  // for a huge string.
  return head + std::string(size - head.size() - tail.size(), 'd') + tail;
}

// Encodes a body in chunked form: 100000 bytes become a chunk headed ea60 (60000) and one headed
// 9c40 (40000). chunk must not be zero, or the loop would never advance.
std::string chunked(std::string_view body, size_t chunk = 60000) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += chunk) {
    auto piece = body.substr(at, chunk);
    std::ostringstream size;
    size << std::hex << piece.size();
    out += size.str() + "\r\n" + std::string(piece) + "\r\n";
  }
  // The zero-length chunk and the blank line mark the end. Without them the server would keep
  // waiting for more, and an empty body consists of just this.
  return out + "0\r\n\r\n";
}

TEST_F(BodyReaderTest, ReadsBodiesUpToTwoMebibytes) {
  // The limit itself is still accepted and one byte more is not. The chunked case at the limit
  // shows that only body bytes count, as its size lines make the request longer on the wire.
  const std::string at_limit = body_of_size(max_body_size);
  const std::string over_limit = body_of_size(max_body_size + 1);
  const std::string too_large = "Failed to buffer the request body: length limit exceeded";
  const std::string h = "POST /csc/v2/credentials/authorize HTTP/1.1\r\nHost: 127.0.0.1:" +
                        std::to_string(server.port()) + "\r\nContent-Type: application/json\r\n";
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"Content-Length at the limit", h + "Content-Length: " + std::to_string(at_limit.size()) + "\r\n\r\n" + at_limit, 200},
      {"chunked at the limit", h + "Transfer-Encoding: chunked\r\n\r\n" + chunked(at_limit), 200},
      {"Content-Length one over", h + "Content-Length: " + std::to_string(over_limit.size()) + "\r\n\r\n" + over_limit, 413},
      {"chunked one over", h + "Transfer-Encoding: chunked\r\n\r\n" + chunked(over_limit), 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case, because the server closes it after a 413.
    HttpConnection connection(server.port());
    connection.send(c.request);  // may fail part-way once the server has refused and closed
    auto reply = connection.read_response();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    if (c.status == 413) {
      EXPECT_EQ(reply->body, too_large);
      // Part of the refused body may still be unread, and on a kept connection those bytes would
      // be taken for the next request.
      EXPECT_EQ(reply->header("connection"), "close");
      EXPECT_TRUE(connection.wait_closed());
    } else {
      // The handler saw the whole description (compared by size: a mismatch would print 2 MiB).
      EXPECT_EQ(reply->body.size(), max_body_size - 43 + std::string_view("phone-1|null|").size());
      EXPECT_TRUE(reply->body.starts_with("phone-1|null|ddd"));
      EXPECT_TRUE(reply->body.ends_with("ddd"));
    }
  }
}

TEST_F(BodyReaderTest, RefusesAnAnnouncedOversizedBodyWithoutReadingIt) {
  HttpConnection connection(server.port());
  // Announces 3000000 bytes but sends one, so a reply can only come if the server decides from the
  // Content-Length header.
  ASSERT_TRUE(connection.send("POST /csc/v2/credentials/authorize HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(server.port()) +
                              "\r\nContent-Type: application/json\r\nContent-Length: 3000000\r\n\r\n{"));
  auto reply = connection.read_response();
  expect_rejection(reply, 413, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(reply->header("connection"), "close");
}

TEST_F(BodyReaderTest, ReportsBodiesThatCannotBeRead) {
  const std::string h = "POST /csc/v2/credentials/authorize HTTP/1.1\r\nHost: 127.0.0.1:" +
                        std::to_string(server.port()) + "\r\nContent-Type: application/json\r\n";
  {
    HttpConnection connection(server.port());
    ASSERT_TRUE(connection.send(h + "Content-Length: 100\r\n\r\n{\"credentialID\""));
    // Closes only the sending side after 15 of the 100 announced bytes. The server sees the end of
    // the input, and the reply can still be read.
    connection.shutdown_write();
    expect_rejection(connection.read_response(), 400,
                     "Failed to buffer the request body: connection closed before the end of the body");
  }
  {
    HttpConnection connection(server.port());
    // `zz` is not a hexadecimal chunk size, so the framing fails before any body byte is accepted.
    ASSERT_TRUE(connection.send(h + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n"));
    auto reply = connection.read_response();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_TRUE(reply->body.starts_with("Failed to buffer the request body: invalid chunked encoding"))
        << reply->body;
    EXPECT_TRUE(connection.wait_closed());
  }
  EXPECT_EQ(call_count(), 0u);
}

TEST_F(BodyReaderTest, LogsEachRejectionAtTraceLevel) {
  LogCapture capture;
  // The same body is refused for two different reasons: here the label is checked first and gives
  // 415, while the next request passes that check and fails on the missing field with 422.
  post(authorize_path, "{}", "text/plain");
  post(authorize_path, "{}");
  auto text = capture.text();
  EXPECT_NE(text.find("trace rejecting request status=415 rejection=\"Expected request with `Content-Type: "
                      "application/json`\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("trace rejecting request status=422 rejection=\"" + std::string(data_prefix) +
                      "missing field `credentialID` at line 1 column 2\""),
            std::string::npos)
      << text;
  EXPECT_EQ(call_count(), 0u);
}

// A member name quoted in a rejection is shown as outside text: its control characters
// escaped in the reply (one line, which no terminal acts on) and in the log.
TEST_F(BodyReaderTest, ClientTextInTheRejectionLogStaysOnOneEscapedLine) {
  LogCapture capture;
  // In the raw string the escapes travel as JSON escapes, and the reader decodes them into a real
  // newline, quote and escape character. Column 50 is the `]` after the comma, counted in the body
  // as sent.
  auto reply = post(authorize_path, R"({"credentialID": "c", "x\n\"forged\u001b[2J": [1,]})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  EXPECT_EQ(reply->body,
            std::string(parse_prefix) + "x\\u{000A}\"forged\\u{001B}[2J: trailing comma at line 1 column 50");
  auto text = capture.text();
  // The log puts the text in quotes and escapes it once more, so the reply's backslashes are
  // doubled and the inner quote gains one.
  EXPECT_NE(text.find(R"(rejection=")" + std::string(parse_prefix) +
                      R"(x\\u{000A}\"forged\\u{001B}[2J: trailing comma at line 1 column 50")"),
            std::string::npos)
      << text;
  // The single newline is the one that ends the log record. A raw newline from the member name
  // would make it two.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

}  // namespace
}  // namespace tavolet
