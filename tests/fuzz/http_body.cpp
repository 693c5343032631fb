// Fuzzes the JSON body reader of the two POST routes that take a body: a Content-Type
// value and a body in, the reader's verdict out. Accepted content types must be
// application/json or application/<x>+json; a rejected body gets exactly one of the
// fixed texts with the reader's status; an accepted authorize body runs its handler.
// Input: one byte choosing the route (odd: signHash), the Content-Type value up to
// the first line feed, then the body.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/csc/json_body.hpp"
#include "core/csc/router.hpp"
#include "tests/fuzz/fuzz_check.hpp"
#include "tests/fuzz/fuzz_state.hpp"

namespace {

using namespace tavolet;

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void check_content_type(std::string_view value) {
  if (!is_json_content_type(value)) return;
  for (char c : value) FUZZ_CHECK((c >= 0x20 && c <= 0x7e) || c == '\t', value);
  auto v = lower(value);
  auto start = v.find_first_not_of(" \t");
  FUZZ_CHECK(start != std::string::npos && v.compare(start, 12, "application/") == 0, value);
  auto subtype_end = v.find_first_of(" \t;", start + 12);
  auto subtype = std::string_view(v).substr(start + 12, subtype_end == std::string::npos ? std::string::npos
                                                                                           : subtype_end - start - 12);
  FUZZ_CHECK(subtype == "json" || subtype.ends_with("+json"), value);
}

void check_rejection(const http::Reply& reply, std::string_view body) {
  FUZZ_CHECK(reply.content_type == content_type_text, body);
  constexpr std::string_view syntax = "Failed to parse the request body as JSON: ";
  constexpr std::string_view data = "Failed to deserialize the JSON body into the target type: ";
  if (reply.status == 400) FUZZ_CHECK(reply.body.starts_with(syntax) && reply.body.size() > syntax.size(), reply.body);
  else if (reply.status == 422) FUZZ_CHECK(reply.body.starts_with(data) && reply.body.size() > data.size(), reply.body);
  else FUZZ_CHECK(false, reply.body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const CscState state = fuzz::make_state();
  static const http::Router router = build_router(state);
  if (size == 0) return 0;
  bool sign_hash = data[0] & 1;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto newline = rest.find('\n');
  if (newline == std::string_view::npos) return 0;
  std::string_view content_type = rest.substr(0, newline);
  std::string_view body = rest.substr(newline + 1);

  check_content_type(content_type);

  const http::Route* route = router.find(sign_hash ? "/csc/v2/signatures/signHash" : "/csc/v2/credentials/authorize");
  FUZZ_CHECK(route && route->body && route->handler, "route");
  // The request as the server hands it over once the body is read.
  http::Request request;
  request.method = http::Method::post;
  request.body_status = http::BodyStatus::read;
  request.body = std::string(body);
  http::Answer answer = route->handler(std::move(request));
  if (auto* rejection = std::get_if<http::Reply>(&answer)) {
    check_rejection(*rejection, body);
    return 0;
  }
  if (sign_hash) return 0;  // its handler would go to the phone; dropping it unstarted must be clean

  boost::asio::io_context io;
  std::optional<http::Reply> reply;
  boost::asio::co_spawn(io, std::get<boost::asio::awaitable<http::Reply>>(std::move(answer)), [&](std::exception_ptr e, http::Reply r) {
    FUZZ_CHECK(!e, "handler threw");
    reply = std::move(r);
  });
  io.run();
  FUZZ_CHECK(reply.has_value(), body);
  FUZZ_CHECK(reply->status == 200 || (reply->status == 404 && reply->body.empty()), reply->body);
  if (reply->status == 200) {
    FUZZ_CHECK(reply->content_type == content_type_json, reply->body);
    FUZZ_CHECK(reply->body.starts_with("{\"SAD\":\"") && reply->body.ends_with("\",\"expiresIn\":120}"), reply->body);
  }
  return 0;
}
