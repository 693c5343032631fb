/*
 * Reduces a request to flags and a route pointer as Beast's parser calls back for the request
 * line, fields and body. The request line comes first, so by the time fields arrive the route is
 * known for judging Content-Type, and absolute_form_ for judging Host. Verdicts that depend on
 * several fields together wait for framing(), which combines the collected flags.
 */
#include "core/http/request_parser.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "core/http/host_check.hpp"

namespace tavolet::http {

namespace beast_http = boost::beast::http;
using boost::beast::iequals;

// The router is kept by reference and the port as a view, so both must outlive the parser.
RequestParser::RequestParser(const Router& router, std::string_view port) : router_(router), port_(port) {
  header_limit(static_cast<std::uint32_t>(max_head_size));
  body_limit(boost::none);  // bodies are bounded where they are read
}

void RequestParser::on_request_impl(beast_http::verb, boost::beast::string_view method_text, boost::beast::string_view target_text, int version,
                                    boost::beast::error_code& ec) {
  std::string_view method = method_text;
  std::string_view target = target_text;
  got_request_line_ = true;
  http11_ = version >= 11;
  // A target of exactly 8192 bytes passes. Beyond that, setting ec stops the parse before routing,
  // so route_ stays null.
  if (target.size() > max_target_size) {
    target_too_long_ = true;
    ec = beast_http::error::bad_target;
    return;
  }
  if (method == "GET") method_ = Method::get;
  else if (method == "HEAD") method_ = Method::head;
  else if (method == "POST") method_ = Method::post;

  // origin-form "/path?query", or absolute-form "http://authority/path?query",
  // whose authority stands in for the Host header.
  std::string_view path = target;
  constexpr std::string_view scheme = "http://";
  if (target.size() >= scheme.size() && iequals(target.substr(0, scheme.size()), scheme)) {
    auto rest = target.substr(scheme.size());
    auto end = rest.find_first_of("/?");
    auto authority = rest.substr(0, end);
    absolute_form_ = true;
    host_allowed_ = is_allowed_host(authority, port_);
    path = end == std::string_view::npos ? std::string_view("/") : rest.substr(end);
    if (path.front() == '?') path = "/";
  }
  path = path.substr(0, path.find('?'));
  route_ = router_.find(path);
}

void RequestParser::on_field_impl(beast_http::field field, boost::beast::string_view, boost::beast::string_view value_text,
                                  boost::beast::error_code&) {
  std::string_view value = value_text;
  switch (field) {
    case beast_http::field::host:
      ++host_fields_;
      // A second Host field turns the verdict to false. In absolute form the value is ignored but
      // still counted for framing().
      if (!absolute_form_) host_allowed_ = host_fields_ == 1 && is_allowed_host(value, port_);
      break;
    case beast_http::field::content_type:
      // A repeated field ends as other, because content_type_ is no longer absent; so does one on
      // a route without a body rule.
      content_type_ = content_type_ == ContentType::absent && route_ && route_->body && route_->body->accepts(value)
                          ? ContentType::accepted
                          : ContentType::other;
      break;
    case beast_http::field::expect:
      if (iequals(value, "100-continue")) expect_continue_ = true;
      break;
    case beast_http::field::transfer_encoding:
      transfer_encoding_ = true;
      for (auto coding : beast_http::token_list{value})
        if (!iequals(coding, "chunked")) other_coding_ = true;
      break;
    default:
      break;
  }
}

RequestParser::Framing RequestParser::framing() const {
  if (host_fields_ > 1 || (http11_ && host_fields_ == 0)) return Framing::bad;
  if (transfer_encoding_) {
    // Without chunked as the final coding the body's end cannot be found.
    if (!http11_ || !chunked()) return Framing::bad;
    // "gzip, chunked" gets here and is unsupported; "chunked, gzip" was already bad above.
    if (other_coding_) return Framing::unsupported;
  }
  return Framing::valid;
}

std::size_t RequestParser::on_body_impl(boost::beast::string_view body, boost::beast::error_code&) {
  if (sink_) sink_->append(body.data(), body.size());
  // Reports every byte as consumed even without a sink, so an unwanted body is dropped while
  // parsing continues.
  return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::beast::error_code&) {
  if (sink_) sink_->append(body.data(), body.size());
  return body.size();
}

}  // namespace tavolet::http
