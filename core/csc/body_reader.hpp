#pragma once
// The JSON body reader of the POST routes that take a body. It runs before the
// handler; each rejection is a final text/plain reply (logged at trace level as
// "rejecting request") and the handler is then not called:
//   415 Content-Type is not JSON (the body is left unread)
//   413 the body is longer than max_body_size
//   400 the body could not be read, or is not well-formed JSON
//   422 well-formed JSON that does not fit the record
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "core/csc/endpoints.hpp"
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
ApiReply reject_request(unsigned status, std::string text);
ApiReply reject_content_type();                              // 415
ApiReply reject_body_too_large();                            // 413
ApiReply reject_body_read(std::string_view transport_error);  // 400
ApiReply reject_json(const json::ParseError& error);          // 400 or 422

// Turns a whole buffered body into the record, or the reader's reply.
template <class Record>
std::expected<Record, ApiReply> read_json_body(std::string_view body) {
  auto parsed = json::from_slice<Record>(body);
  if (!parsed) return std::unexpected(reject_json(parsed.error()));
  return std::move(*parsed);
}

}  // namespace tavolet
