#pragma once
// The JSON body reader of the POST routes that take a body. It runs before the
// endpoint; each rejection is a final text/plain reply (logged at trace level as
// "rejecting request") and the endpoint is then not called:
//   415 Content-Type is not JSON (the body is left unread)
//   413 the body is longer than max_body_size
//   400 the body could not be read, or is not well-formed JSON
//   422 well-formed JSON that does not fit the record
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/http/route.hpp"
#include "core/json/json.hpp"

namespace tavolet {

inline constexpr std::size_t max_body_size = 2'097'152;

inline constexpr std::string_view content_type_json = "application/json";
inline constexpr std::string_view content_type_text = "text/plain; charset=utf-8";

// A Content-Type value of visible ASCII, spaces and tabs only that parses as an
// RFC 9110 media type (parameters allowed) of type "application" and subtype
// "json" or "<anything>+json", compared without regard to case.
bool is_json_content_type(std::string_view value);

// The reader's replies.
http::Reply reject_request(unsigned status, std::string text);
http::Reply reject_content_type();                              // 415
http::Reply reject_body_too_large();                            // 413
http::Reply reject_body_read(std::string_view transport_error);  // 400
http::Reply reject_json(const json::ParseError& error);          // 400 or 422

// The reader's verdict on a request whose body the server has buffered (or not):
// the record, or the rejection to answer with.
template <class Record>
std::expected<Record, http::Reply> read_json_body(const http::Request& request) {
  switch (request.body_status) {
    case http::BodyStatus::unsupported_type:
      return std::unexpected(reject_content_type());
    case http::BodyStatus::too_large:
      return std::unexpected(reject_body_too_large());
    case http::BodyStatus::failed:
      return std::unexpected(reject_body_read(request.body_error));
    case http::BodyStatus::not_read:
    case http::BodyStatus::read:
      break;
  }
  auto parsed = json::from_slice<Record>(request.body);
  if (!parsed) return std::unexpected(reject_json(parsed.error()));
  return std::move(*parsed);
}

// A POST route whose body is read as a Record before `endpoint(Record)`, or
// `endpoint(Record, const http::Request&)` when it also wants to know the request's
// client, runs (it yields an awaitable<http::Reply>); rejections are answered at once.
template <class Record, class Endpoint>
http::Route json_route(std::string path, Endpoint endpoint, bool watch_client = true) {
  auto route = http::handler_route(
      std::move(path), {http::Method::post},
      [endpoint = std::move(endpoint)](http::Request request) -> http::Answer {
        auto record = read_json_body<Record>(request);
        if (!record) return std::move(record.error());
        if constexpr (std::is_invocable_v<const Endpoint&, Record, const http::Request&>)
          return endpoint(std::move(*record), request);
        else
          return endpoint(std::move(*record));
      },
      watch_client);
  route.body = http::BodyRule{max_body_size, is_json_content_type};
  return route;
}

}  // namespace tavolet
