/*
 * Decides whether a Content-Type value names JSON, and builds the body reader's rejections.
 * is_json_content_type checks the bytes, has a MediaTypeReader parse the whole value, and then
 * compares type and subtype. The rejections go through reject_request, which logs the text and
 * returns it as the reply.
 */
#include "core/csc/json_body.hpp"

#include <boost/beast/core/string.hpp>

#include "core/json/json.hpp"
#include "core/util/log.hpp"

namespace tavolet {
namespace {

bool is_tchar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Grammar of RFC 9110, section 8.3.1, over a value already known to hold only
// visible ASCII, spaces and tabs.
class MediaTypeReader {
 public:
  explicit MediaTypeReader(std::string_view text) : text_(text) {}

  // Sets views into the input text and walks the parameters only to check their form. For
  // "application/json; charset=utf-8" it yields "application" and "json", then consumes charset, =
  // and utf-8. After false the two views may be partly set and mean nothing.
  bool read(std::string_view& type, std::string_view& subtype) {
    skip_ows();
    type = token();
    if (type.empty() || !eat('/')) return false;
    subtype = token();
    if (subtype.empty()) return false;
    // parameters = *( OWS ";" OWS [ parameter ] )
    for (;;) {
      skip_ows();
      if (at_end()) return true;
      if (!eat(';')) return false;
      skip_ows();
      // Empty parameters are accepted, as in "application/json;;". The second semicolon is left
      // for eat in the next round.
      if (at_end() || peek() == ';') continue;
      // No space is skipped around the equals sign, so "charset = utf-8" fails.
      if (token().empty() || !eat('=')) return false;
      if (peek() == '"' ? !quoted_string() : token().empty()) return false;
    }
  }

 private:
  bool at_end() const { return pos_ == text_.size(); }
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  bool eat(char c) {
    // peek gives NUL at the end of the text, so the at_end test keeps a NUL argument from moving
    // pos_ past the end.
    if (peek() != c || at_end()) return false;
    ++pos_;
    return true;
  }
  void skip_ows() {
    while (!at_end() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
  }
  std::string_view token() {
    auto start = pos_;
    while (!at_end() && is_tchar(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }
  bool quoted_string() {
    // The caller has already seen the quote with peek.
    ++pos_;  // opening quote
    while (!at_end()) {
      char c = text_[pos_++];
      if (c == '"') return true;
      if (c == '\\') {
        if (at_end()) return false;
        // Skipping the escaped character keeps \" from ending the string.
        ++pos_;  // quoted-pair: any HTAB, SP or VCHAR
      }
    }
    return false;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

bool ends_with_json_suffix(std::string_view subtype) {
  constexpr std::string_view suffix = "+json";
  // The size test comes first because the subtraction would wrap for a short subtype. For
  // "ld+json" the comparison starts at 7 - 5 = 2.
  return subtype.size() >= suffix.size() &&
         boost::beast::iequals(subtype.substr(subtype.size() - suffix.size()), suffix);
}

}  // namespace

bool is_json_content_type(std::string_view value) {
  // Refusing control and non-ASCII bytes here is what lets quoted_string step over characters
  // without checking them.
  for (char c : value)
    if (!((c >= 0x20 && c <= 0x7e) || c == '\t')) return false;
  std::string_view type, subtype;
  if (!MediaTypeReader(value).read(type, subtype)) return false;
  return boost::beast::iequals(type, "application") &&
         (boost::beast::iequals(subtype, "json") || ends_with_json_suffix(subtype));
}

http::Reply reject_request(unsigned status, std::string text) {
  static const auto logger = log::get("csc");
  if (logger->should_log(spdlog::level::trace)) {
    // The text may quote the client's member names: escaped, it stays on one line.
    std::string field;
    json::write_escaped(field, text);
    logger->trace("rejecting request status={} rejection={}", status, field);
  }
  return http::Reply{status, std::move(text), content_type_text, {}};
}

http::Reply reject_content_type() {
  return reject_request(415, "Expected request with `Content-Type: application/json`");
}

http::Reply reject_body_too_large() {
  return reject_request(413, "Failed to buffer the request body: length limit exceeded");
}

http::Reply reject_body_read(std::string_view transport_error) {
  return reject_request(400, "Failed to buffer the request body: " + std::string(transport_error));
}

http::Reply reject_json(const json::ParseError& error) {
  if (error.is_data())
    return reject_request(422, "Failed to deserialize the JSON body into the target type: " + error.message);
  return reject_request(400, "Failed to parse the request body as JSON: " + error.message);
}

}  // namespace tavolet
