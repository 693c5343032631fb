/*
 * Builds the service description as one JSON object written straight into the reply body. Each key
 * must be followed by its value, and the object is closed before the body is moved into the reply.
 */
#include "core/csc/info.hpp"

#include "core/csc/json_body.hpp"
#include "core/json/json.hpp"

namespace tavolet {

http::Reply info() {
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("authType").begin_array().string("implicit").end_array();
  w.key("description").string("eIDAS 2.0 Qualified Electronic Signature via Tavolet");
  w.key("lang").string("en-US");
  w.key("logo").string("");
  // Paths are given without the /csc/v2/ prefix of the routes.
  w.key("methods")
      .begin_array()
      .string("credentials/list")
      .string("credentials/authorize")
      .string("signatures/signHash")
      .end_array();
  w.key("name").string("Tavolet QES");
  w.key("region").string("EU");
  w.key("specs").string("CSC_1.0.4.0");
  w.end_object();
  return http::Reply{200, std::move(body), content_type_json, {}};
}

}  // namespace tavolet
