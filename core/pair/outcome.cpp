/*
 * Builds the two JSON answers to a judged reply, both bound to its transcript digest. The refusal
 * carries a mac alone, while the paired answer adds a signature by the desktop key. Digests come
 * first, so a failure returns before any JSON is written.
 */
#include "core/pair/outcome.hpp"

#include "core/json/json.hpp"
#include "core/pair/macs.hpp"
#include "core/util/base64.hpp"

namespace tavolet::pair {

Result<std::string> refused_outcome(const Secret& secret, const Digest& transcript, std::string_view message) {
  // The mac covers the message as given, before JSON escaping, so it has to be checked against the
  // decoded error text.
  auto mac = refused_mac(secret, transcript, message);
  if (!mac) return std::unexpected(mac.error());
  std::string out;
  json::Writer(out)
      .begin_object()
      .key("error").string(message)
      .key("mac").string(base64::encode_standard(*mac))
      .key("type").string("refused")
      .end_object();
  return out;
}

Result<std::string> paired_outcome(const Secret& secret, const Digest& transcript, const DesktopKey& key) {
  auto mac = paired_mac(secret, transcript);
  if (!mac) return std::unexpected(mac.error());
  auto digest = desktop_proof_digest(transcript);
  if (!digest) return std::unexpected(digest.error());
  auto proof = key.sign_digest(*digest);
  if (!proof) return std::unexpected(proof.error());
  std::string out;
  json::Writer(out)
      .begin_object()
      .key("mac").string(base64::encode_standard(*mac))
      .key("proof").string(base64::encode_standard(*proof))
      .key("type").string("paired")
      .end_object();
  return out;
}

}  // namespace tavolet::pair
