/*
 * Talks to the bridge with JSON over HTTP POST and turns every outcome into a value or a
 * BridgeError. The reply structs and their RecordInfo specialisations describe the JSON fields
 * that are read; call<T> sends a body, sorts failures into kinds and parses the reply. Each public
 * function builds its request, goes through call<T> and unpacks the one field it needs. Signing
 * takes two requests in order, because signHash must carry the SAD that authorize has just
 * returned.
 */
#include "bridge.hpp"

#include <optional>
#include <tuple>

#include "core/json/json.hpp"
#include "core/util/base64.hpp"
#include "log.hpp"

namespace tavolet::pkcs11 {

struct ListReply {
  std::vector<std::string> credentialIDs;
};
// The list is optional so that a reply carrying no certificates can be told from a malformed one
// by credential_certificate.
struct CertificatePart {
  std::optional<std::vector<std::string>> certificates;
};
struct InfoReply {
  CertificatePart cert;
};
struct AuthorizeReply {
  std::string SAD;
};
struct SignHashReply {
  std::vector<std::string> signatures;
};

}  // namespace tavolet::pkcs11

namespace tavolet::json {
// The specialisations tie each JSON key to a struct member. They have to come before call<T> is
// used with these types, as a template cannot be specialised after its first instantiation.
template <>
struct RecordInfo<pkcs11::ListReply> {
  static constexpr std::string_view name = "ListReply";
  static constexpr auto fields = std::make_tuple(field("credentialIDs", &pkcs11::ListReply::credentialIDs));
};
template <>
struct RecordInfo<pkcs11::CertificatePart> {
  static constexpr std::string_view name = "CertificatePart";
  static constexpr auto fields = std::make_tuple(field("certificates", &pkcs11::CertificatePart::certificates));
};
template <>
struct RecordInfo<pkcs11::InfoReply> {
  static constexpr std::string_view name = "InfoReply";
  static constexpr auto fields = std::make_tuple(field("cert", &pkcs11::InfoReply::cert));
};
template <>
struct RecordInfo<pkcs11::AuthorizeReply> {
  static constexpr std::string_view name = "AuthorizeReply";
  static constexpr auto fields = std::make_tuple(field("SAD", &pkcs11::AuthorizeReply::SAD));
};
template <>
struct RecordInfo<pkcs11::SignHashReply> {
  static constexpr std::string_view name = "SignHashReply";
  static constexpr auto fields = std::make_tuple(field("signatures", &pkcs11::SignHashReply::signatures));
};
}  // namespace tavolet::json

namespace tavolet::pkcs11 {
namespace {

std::unexpected<BridgeError> error(BridgeError::Kind kind, std::string message) {
  return std::unexpected(BridgeError{kind, std::move(message)});
}

// The status alone decides the kind, whichever request it answers: a 401 from authorize also
// becomes sad_refused. A 2xx status other than 200 ends up as failed.
BridgeError::Kind kind_of_status(unsigned status) {
  switch (status) {
    case 404: return BridgeError::Kind::unpaired;
    case 403: return BridgeError::Kind::refused;
    case 503: return BridgeError::Kind::phone_missing;
    case 401: return BridgeError::Kind::sad_refused;
    default: return BridgeError::Kind::failed;
  }
}

// POSTs and reads a 200 reply into T; other statuses are errors of their kind.
template <class T>
BridgeResult<T> call(std::string_view target, std::string_view body, Deadline deadline) {
  auto reply = post_json(target, body, deadline);
  if (!reply) {
    // Only an unreachable bridge counts as down; any other transport failure, such as a time
    // limit, is failed.
    auto kind = reply.error().kind == HttpFailure::Kind::unreachable ? BridgeError::Kind::down : BridgeError::Kind::failed;
    return error(kind, std::string(target) + ": " + reply.error().message);
  }
  if (reply->status != 200)
    return error(kind_of_status(reply->status), std::string(target) + ": status " + std::to_string(reply->status));
  // The body is parsed only after a 200, so an error reply in another format is reported by its
  // status and not as unreadable.
  auto parsed = json::from_slice<T>(reply->body);
  if (!parsed) return error(BridgeError::Kind::failed, std::string(target) + ": unreadable reply: " + parsed.error().message);
  return std::move(*parsed);
}

std::string credential_body(std::string_view credential_id) {
  std::string body;
  json::Writer(body).begin_object().key("credentialID").string(credential_id).end_object();
  return body;
}

}  // namespace

BridgeResult<std::vector<std::string>> list_credentials(Deadline deadline) {
  auto reply = call<ListReply>("/csc/v2/credentials/list", "{}", deadline);
  if (!reply) return std::unexpected(reply.error());
  // A member of a local object is not moved implicitly on return; without std::move the list would
  // be copied.
  return std::move(reply->credentialIDs);
}

BridgeResult<std::vector<uint8_t>> credential_certificate(std::string_view credential_id, Deadline deadline) {
  std::string body;
  json::Writer(body)
      .begin_object()
      .key("certInfo").boolean(true)
      .key("certificates").string("single")
      .key("credentialID").string(credential_id)
      .end_object();
  auto reply = call<InfoReply>("/csc/v2/credentials/info", body, deadline);
  if (!reply) return std::unexpected(reply.error());
  // A missing list and an empty one both give empty bytes, which is a success and not an error;
  // callers have to check for it.
  if (!reply->cert.certificates || reply->cert.certificates->empty()) return std::vector<uint8_t>{};
  auto der = base64::decode_standard(reply->cert.certificates->front());
  if (!der) return error(BridgeError::Kind::failed, "credentials/info: certificate: " + der.error().message);
  return std::move(*der);
}

BridgeResult<std::vector<uint8_t>> sign_digest(std::string_view credential_id, std::span<const uint8_t> digest,
                                               std::string_view hash_algorithm_oid, Deadline deadline) {
  // Encoded once, outside the loop, since both attempts sign the same digest.
  const std::string hash = base64::encode_standard(digest);
  // Runs at most twice: only a first attempt can reach `continue`, and every other path returns.
  // Both rounds share the caller's deadline.
  for (int attempt = 1;; ++attempt) {
    auto authorized = call<AuthorizeReply>("/csc/v2/credentials/authorize", credential_body(credential_id), deadline);
    if (!authorized) return std::unexpected(authorized.error());
    std::string body;
    json::Writer(body)
        .begin_object()
        .key("SAD").string(authorized->SAD)
        .key("credentialID").string(credential_id)
        .key("hash").begin_array().string(hash).end_array()
        .key("hashAlgo").string(hash_algorithm_oid)
        .end_object();
    auto parsed = call<SignHashReply>("/csc/v2/signatures/signHash", body, deadline);
    // Only a 401 from signHash leads to a second round, which starts again at authorize to get a
    // new SAD. A 401 from authorize has already returned above, and a refusal on the phone (403)
    // is never retried.
    if (!parsed && parsed.error().kind == BridgeError::Kind::sad_refused && attempt == 1) {
      log().warn("signHash for {} refused the SAD; asking for another", credential_id);
      continue;
    }
    if (!parsed) return std::unexpected(parsed.error());
    // One hash was sent, so exactly one signature must come back; this check also keeps front()
    // off an empty list.
    if (parsed->signatures.size() != 1)
      return error(BridgeError::Kind::failed, "signatures/signHash: " + std::to_string(parsed->signatures.size()) + " signatures");
    auto signature = base64::decode_standard(parsed->signatures.front());
    // The URL-safe alphabet is tried when the standard one fails: the bytes fb ff are `+/8=` in
    // the first form and `-_8` in the second.
    if (!signature) signature = base64::decode_url(parsed->signatures.front());
    if (!signature) return error(BridgeError::Kind::failed, "signatures/signHash: signature is not Base64");
    return std::move(*signature);
  }
}

}  // namespace tavolet::pkcs11
