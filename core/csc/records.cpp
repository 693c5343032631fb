/*
 * Builds JSON replies of the signing API: each function has a writer append one object to a local
 * string and returns that string, with lists going through write_strings.
 */
#include "core/csc/records.hpp"

namespace tavolet {
namespace {

void write_strings(json::Writer& writer, const std::vector<std::string>& values) {
  writer.begin_array();
  for (const auto& value : values) writer.string(value);
  writer.end_array();
}

}  // namespace

std::string to_json(const SignHashResponse& reply) {
  std::string out;
  json::Writer writer(out);
  writer.begin_object().key("signatures");
  write_strings(writer, reply.signatures);
  writer.end_object();
  return out;
}

std::string credentials_list_reply(const std::vector<std::string>& credential_ids) {
  std::string out;
  json::Writer writer(out);
  writer.begin_object().key("credentialIDs");
  write_strings(writer, credential_ids);
  writer.end_object();
  return out;
}

std::string authorize_reply(std::string_view sad, uint64_t expires_in) {
  std::string out;
  // The fixed text {"SAD":"","expiresIn":} takes 23 characters, which leaves 9 for the number; a
  // longer number or escaped characters just make the string grow.
  out.reserve(sad.size() + 32);
  json::Writer writer(out);
  writer.begin_object().key("SAD").string(sad).key("expiresIn").integer(expires_in).end_object();
  return out;
}

}  // namespace tavolet
