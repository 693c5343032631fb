/*
 * Answers a credential query with JSON about one paired device's certificate. credentials_info
 * checks the requested mode, copies the DER out of the store under its lock, and parses it through
 * the cache. credential_info_reply then writes the object and leaves the key part to write_key. A
 * stored certificate that cannot be parsed still gets a 200 reply, with its key marked disabled
 * and the details left out.
 */
#include "core/csc/credential_info.hpp"

#include <array>
#include <utility>
#include <vector>

#include "core/cert/certificate_cache.hpp"
#include "core/csc/json_body.hpp"
#include "core/json/json.hpp"
#include "core/util/base64.hpp"

namespace tavolet {
namespace {

struct EcdsaCurve {
  std::string_view curve_oid;
  std::string_view signature_oid;  // ECDSA with the hash that matches the curve
};
constexpr std::array<EcdsaCurve, 3> ecdsa_curves{{
    {"1.2.840.10045.3.1.7", "1.2.840.10045.4.3.2"},  // P-256, ecdsa-with-SHA256
    {"1.3.132.0.34", "1.2.840.10045.4.3.3"},         // P-384, ecdsa-with-SHA384
    {"1.3.132.0.35", "1.2.840.10045.4.3.4"},         // P-521, ecdsa-with-SHA512
}};

// Null when the key names no curve or one outside the table; otherwise a pointer into the static
// table, so it stays valid.
const EcdsaCurve* ecdsa_curve(const cert::PublicKey& key) {
  if (!key.curve_oid) return nullptr;
  for (const auto& curve : ecdsa_curves)
    if (curve.curve_oid == *key.curve_oid) return &curve;
  return nullptr;
}

// A P-256 key gives algo 1.2.840.10045.4.3.2 plus its curve. A key without a table entry, such as
// RSA, gives its own algorithm OID and no curve.
void write_key(json::Writer& w, const std::optional<cert::Certificate>& certificate) {
  w.begin_object();
  if (!certificate) {
    w.key("algo").begin_array().end_array().key("len").integer(uint64_t{0}).key("status").string("disabled");
    w.end_object();
    return;
  }
  const auto& key = certificate->key;
  w.key("algo").begin_array();
  if (const auto* curve = ecdsa_curve(key)) {
    w.string(curve->signature_oid).end_array();
    w.key("curve").string(curve->curve_oid);
  } else {
    w.string(key.algorithm_oid).end_array();
  }
  w.key("len").integer(uint64_t{key.bits}).key("status").string("enabled");
  w.end_object();
}

}  // namespace

std::string credential_info_reply(std::span<const uint8_t> der, const std::optional<cert::Certificate>& certificate,
                                  bool with_certificate, bool with_details) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("SCAL").string("1");
  w.key("auth").begin_object().key("mode").string("implicit").end_object();
  w.key("authMode").string("implicit");
  w.key("cert").begin_object();
  // Encodes the stored bytes themselves, so this works even when they did not parse.
  if (with_certificate) w.key("certificates").begin_array().string(base64::encode_standard(der)).end_array();
  if (with_details && certificate) {
    w.key("issuerDN").string(certificate->issuer_dn);
    w.key("serialNumber").string(certificate->serial_hex);
    w.key("subjectDN").string(certificate->subject_dn);
    w.key("validFrom").string(cert::generalized_time(certificate->not_before));
    w.key("validTo").string(cert::generalized_time(certificate->not_after));
  }
  w.end_object();
  // Only the name is written here; write_key must follow at once with the value.
  w.key("key");
  write_key(w, certificate);
  w.key("multisign").integer(uint64_t{1});
  w.end_object();
  return out;
}

boost::asio::awaitable<http::Reply> credentials_info(CscState state, CredentialInfoRequest request) {
  const std::string mode = request.certificates.value_or("single");
  // The match is exact and case-sensitive; a missing value has already become "single".
  if (mode != "none" && mode != "single" && mode != "chain") co_return http::Reply::empty(400);
  std::optional<std::vector<uint8_t>> der;
  {
    // The device pointer is used only while the lock is held. The block ends before the parsing,
    // so other users of the store need not wait for it.
    auto store = co_await state.store->lock();
    if (const auto* device = store->find(request.credentialID)) der = device->qes_cert_der;
  }
  if (!der) co_return http::Reply::empty(404);
  // No chain is stored: "chain" gives the one certificate, like "single".
  auto certificate = cert::read_certificate_cached(*der);
  co_return http::Reply{200, credential_info_reply(*der, certificate, mode != "none", request.certInfo.value_or(false)),
                        content_type_json, {}};
}

}  // namespace tavolet
