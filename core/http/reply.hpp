#pragma once
// What a handler answers: a status, a body with its content type, and any header
// fields of its own. The server adds Content-Length, Date and Connection itself.
#include <string>
#include <string_view>
#include <vector>

namespace tavolet::http {

struct Header {
  std::string name;
  std::string value;
};

struct Reply {
  unsigned status = 200;
  std::string body;
  std::string_view content_type;  // a literal that outlives the reply; empty: no Content-Type
  std::vector<Header> headers;

  // A bare status: no body, no Content-Type.
  static Reply empty(unsigned status) { return Reply{status, {}, {}, {}}; }
};

}  // namespace tavolet::http
