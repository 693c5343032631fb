#pragma once
// One request's head, read with Beast's HTTP/1.x parser and reduced on the fly to
// what the server acts on: the route of the path, the method, the Host verdict,
// the route's Content-Type verdict, Expect: 100-continue and the framing. Nothing of
// the head is copied. A chunked body, when asked for, is collected into a string or
// discarded.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

#include "core/http/route.hpp"

namespace tavolet::http {

// Request line and header section limits: a longer target is answered 414, a
// larger head (request line and fields) 431.
inline constexpr std::size_t max_target_size = 8 * 1024;
inline constexpr std::size_t max_head_size = 16 * 1024;

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  enum class ContentType { absent, accepted, other };
  enum class Framing {
    valid,
    bad,          // 400: duplicate or missing Host, Transfer-Encoding not ending in chunked...
    unsupported,  // 501: a transfer coding other than chunked
  };

  // `port`: the listening port, as Host may name it.
  RequestParser(const Router& router, std::string_view port);

  // Valid once the head is parsed.
  const Route* route() const { return route_; }
  Method method() const { return method_; }
  bool http11() const { return http11_; }
  // Whether the request is addressed to an allowed host; a missing Host passes here
  // (HTTP/1.1 requires one: see framing()).
  bool host_allowed() const { return absolute_form_ || host_fields_ > 0 ? host_allowed_ : true; }
  // Whether the route's BodyRule accepts the Content-Type (one field only).
  ContentType content_type() const { return content_type_; }
  bool expects_continue() const { return http11_ && expect_continue_; }
  Framing framing() const;
  bool target_too_long() const { return target_too_long_; }
  bool got_request_line() const { return got_request_line_; }

  // Where chunked body bytes go from now on: appended to `sink`, or dropped when null.
  void collect_body(std::string* sink) { sink_ = sink; }

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method_text, boost::beast::string_view target_text, int version,
                       boost::beast::error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(boost::beast::http::field field, boost::beast::string_view name, boost::beast::string_view value_text,
                     boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::beast::error_code&) override;
  void on_finish_impl(boost::beast::error_code&) override {}

  const Router& router_;
  std::string_view port_;
  std::string* sink_ = nullptr;
  const Route* route_ = nullptr;
  Method method_ = Method::other;
  ContentType content_type_ = ContentType::absent;
  unsigned host_fields_ = 0;
  bool http11_ = false;
  bool absolute_form_ = false;
  bool host_allowed_ = false;
  bool expect_continue_ = false;
  bool target_too_long_ = false;
  bool got_request_line_ = false;
  bool transfer_encoding_ = false;
  bool other_coding_ = false;
};

}  // namespace tavolet::http
