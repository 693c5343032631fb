/*
 * Ties each request struct to a RecordInfo specialization, a compile-time table of JSON keys and
 * member pointers that lets generic code fill the struct without a parser of its own. The router
 * names the struct in json_route, and the handler receives it filled in. Replies go the other way
 * through plain functions and have no such table.
 */
#pragma once
// The bodies that cross the signing API: request records read from JSON and the
// reply records written as compact JSON.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.hpp"

namespace tavolet {

struct AuthorizeRequest {
  std::string credentialID;
  std::optional<uint32_t> numSignatures;
  std::optional<std::string> description;
};

struct SignHashRequest {
  std::string credentialID;
  // Checked together with credentialID before the hash is decoded or the phone contacted; a
  // refusal ends the request with 401.
  std::string SAD;
  // sign_hash takes the first entry, trying URL-safe Base64 before the standard alphabet; an empty
  // list or an undecodable first entry gives 400.
  std::vector<std::string> hash;
  std::string hashAlgo;
};

struct CredentialInfoRequest {
  std::string credentialID;
  std::optional<std::string> certificates;  // "none", "single" (absent) or "chain"
  std::optional<bool> certInfo;             // absent: false
  std::optional<bool> authInfo;             // read but without effect
  std::optional<std::string> lang;          // read but without effect
};

struct SignHashResponse {
  // sign_hash puts in one entry, the phone's Base64 text passed on unchanged.
  std::vector<std::string> signatures;
};

std::string to_json(const SignHashResponse& reply);
// {"credentialIDs":[...]}
std::string credentials_list_reply(const std::vector<std::string>& credential_ids);
// {"SAD":"...","expiresIn":120}
std::string authorize_reply(std::string_view sad, uint64_t expires_in);

}  // namespace tavolet

namespace tavolet::json {
// A member added to the struct needs an entry here too, since this table is what links a JSON key
// to it.
template <>
struct RecordInfo<AuthorizeRequest> {
  static constexpr std::string_view name = "AuthorizeRequest";
  static constexpr auto fields = std::make_tuple(field("credentialID", &AuthorizeRequest::credentialID),
                                                 field("numSignatures", &AuthorizeRequest::numSignatures),
                                                 field("description", &AuthorizeRequest::description));
};
template <>
struct RecordInfo<CredentialInfoRequest> {
  static constexpr std::string_view name = "CredentialInfoRequest";
  static constexpr auto fields = std::make_tuple(
      field("credentialID", &CredentialInfoRequest::credentialID),
      field("certificates", &CredentialInfoRequest::certificates), field("certInfo", &CredentialInfoRequest::certInfo),
      field("authInfo", &CredentialInfoRequest::authInfo), field("lang", &CredentialInfoRequest::lang));
};
template <>
struct RecordInfo<SignHashRequest> {
  static constexpr std::string_view name = "SignHashRequest";
  static constexpr auto fields = std::make_tuple(
      field("credentialID", &SignHashRequest::credentialID), field("SAD", &SignHashRequest::SAD),
      field("hash", &SignHashRequest::hash), field("hashAlgo", &SignHashRequest::hashAlgo));
};
}  // namespace tavolet::json
