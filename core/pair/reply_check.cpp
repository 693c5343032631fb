/*
 * Judges a phone's reply to a pairing code. The text is parsed into PairReply, then goes one of
 * two ways: a reply with an error is checked as a decline, any other as a pairing. A fault found
 * up to the mac comparison is returned as an error, since the reply is not yet known to belong to
 * this code. A fault in the checks after it becomes a Refused verdict, which carries the
 * transcript needed to answer the phone.
 */
#include "core/pair/reply_check.hpp"

#include <optional>

#include "core/cert/certificate.hpp"
#include "core/cert/signature_check.hpp"
#include "core/json/json.hpp"
#include "core/pair/macs.hpp"
#include "core/pair/reply_pieces.hpp"
#include "core/pair/text.hpp"
#include "core/util/base64.hpp"
#include "core/util/utf8.hpp"

namespace tavolet::pair {
namespace {

// Members other than type are optional, so judge_reply can name the one that is missing and a
// decline can do without most of them.
struct PairReply {
  std::string type;
  std::optional<std::string> error;
  std::optional<std::string> certificate;
  std::optional<std::string> device_id;
  std::optional<std::string> mac;
  std::optional<std::string> proof;
};

}  // namespace
}  // namespace tavolet::pair

namespace tavolet::json {
// Maps JSON member names to the struct, such as deviceId to device_id. It must stand before
// read_reply, which parses with it, so the pair namespace is closed and opened again around it.
template <>
struct RecordInfo<pair::PairReply> {
  static constexpr std::string_view name = "PairReply";
  static constexpr auto fields = std::make_tuple(
      field("type", &pair::PairReply::type), field("error", &pair::PairReply::error),
      field("certificate", &pair::PairReply::certificate), field("deviceId", &pair::PairReply::device_id),
      field("mac", &pair::PairReply::mac), field("proof", &pair::PairReply::proof));
};
}  // namespace tavolet::json

namespace tavolet::pair {
namespace {

std::unexpected<Error> not_valid(std::string_view what) {
  return fail("The phone's reply is not valid: " + std::string(what));
}

std::unexpected<Error> not_for_this_code() { return fail("The phone's reply was not made for this code"); }

Result<PairReply> read_reply(std::string_view reply) {
  // Size comes first, so an overlong text is turned down before it is scanned or parsed.
  if (reply.size() > reply_max_size) return not_valid("it is longer than 65,536 bytes");
  if (reply.find_first_not_of(" \t\r\n") == std::string_view::npos) return not_valid("it is empty");
  if (!utf8::valid(reply)) return not_valid("it is not UTF-8 text");
  // The index is valid because a text of blanks alone was turned away above.
  if (reply[reply.find_first_not_of(" \t\r\n")] != '{') return not_valid("it is not a JSON object");
  auto parsed = json::from_slice<PairReply>(reply);
  if (!parsed) return not_valid(parsed.error().message);
  if (parsed->type != "pair") return not_valid("its type is not \"pair\"");
  return std::move(*parsed);
}

// Only absence is a fault here. An empty string passes, and an empty deviceId is caught in
// later_fault, after the mac has matched.
Result<std::string> present(const std::optional<std::string>& member, std::string_view name) {
  if (!member) return not_valid(std::string(name) + " is missing");
  return *member;
}

Result<std::vector<uint8_t>> decoded(const std::string& member, std::string_view name) {
  auto bytes = base64::decode_standard(member);
  if (!bytes) return not_valid(std::string(name) + " is not standard Base64");
  return std::move(*bytes);
}

Result<Verdict> judge_declined(const Exchange& exchange, const std::string& error,
                               const std::optional<std::string>& mac_text) {
  auto mac_member = present(mac_text, "mac");
  if (!mac_member) return std::unexpected(mac_member.error());
  auto mac = decoded(*mac_member, "mac");
  if (!mac) return std::unexpected(mac.error());
  // Computed over the error text exactly as received. It is shortened for display only after the
  // mac matches, since a mac over the shortened text could differ.
  auto expected = declined_mac(exchange.secret, exchange.nonce, error);
  if (!expected) return std::unexpected(expected.error());
  if (!same_mac(*mac, *expected)) return not_for_this_code();
  std::string text = shown_line(error, declined_text_max_size);
  return Declined{text.empty() ? std::string("no reason given") : std::move(text)};
}

constexpr std::string_view ec_public_key_oid = "1.2.840.10045.2.1";

// In order P-256, P-384 and P-521, the curves named in the refusal text below.
bool supported_curve(std::string_view oid) {
  return oid == "1.2.840.10045.3.1.7" || oid == "1.3.132.0.34" || oid == "1.3.132.0.35";
}

// The checks after a matching mac: the phone is then told why it is refused.
std::optional<std::string> later_fault(const std::string& device_id, const std::vector<uint8_t>& certificate_der,
                                       const std::string& proof_text, const Digest& proof_digest,
                                       std::string& common_name) {
  const auto not_valid_text = [](std::string_view what) { return "The phone's reply is not valid: " + std::string(what); };
  const auto unusable = [](std::string_view why) { return "The phone's certificate cannot be used: " + std::string(why); };
  if (device_id.empty()) return not_valid_text("deviceId is empty");
  if (device_id.size() > device_id_max_size) return not_valid_text("deviceId is longer than 128 bytes");
  if (has_control_character(device_id)) return not_valid_text("deviceId holds a control character");

  auto certificate = cert::read_certificate(certificate_der);
  if (!certificate) return unusable("it is not one DER X.509 certificate");
  const cert::PublicKey& key = certificate->key;
  if (key.algorithm_oid != ec_public_key_oid) return unusable("its key is not an EC key");
  // Must be tested before the curve is dereferenced below.
  if (!key.curve_oid) return unusable("its EC key has no named curve");
  if (!supported_curve(*key.curve_oid))
    return unusable("its key is on the curve " + *key.curve_oid + ", not on P-256, P-384 or P-521");
  auto ecdsa = cert::EcdsaKey::of(key);
  if (!ecdsa) return unusable("its key cannot be read");

  auto proof = base64::decode_standard(proof_text);
  // Decoded here and not with the certificate and the mac, so a malformed proof leads to a refusal
  // the phone can be told of.
  if (!proof) return not_valid_text("proof is not standard Base64");
  // The key comes from the certificate in the reply, so a match shows that the phone holds the
  // private key to it.
  if (!ecdsa->verifies(proof_digest, *proof)) return "The phone's proof of its key does not verify";

  common_name = shown_line(certificate->common_name.value_or(""), declined_text_max_size);
  // A certificate with no name to show leaves the device id as the name.
  if (common_name.empty()) common_name = shown_line(device_id, declined_text_max_size);
  return std::nullopt;
}

}  // namespace

Result<Verdict> judge_reply(const Exchange& exchange, std::string_view text) {
  auto reply = read_reply(text);
  if (!reply) return std::unexpected(reply.error());
  // The presence of error alone decides, even when it is empty or the pairing members are there
  // too.
  if (reply->error) return judge_declined(exchange, *reply->error, reply->mac);

  auto device_id = present(reply->device_id, "deviceId");
  if (!device_id) return std::unexpected(device_id.error());
  auto certificate_text = present(reply->certificate, "certificate");
  if (!certificate_text) return std::unexpected(certificate_text.error());
  auto mac_text = present(reply->mac, "mac");
  if (!mac_text) return std::unexpected(mac_text.error());
  auto proof_text = present(reply->proof, "proof");
  if (!proof_text) return std::unexpected(proof_text.error());
  auto certificate_der = decoded(*certificate_text, "certificate");
  if (!certificate_der) return std::unexpected(certificate_der.error());
  auto mac = decoded(*mac_text, "mac");
  if (!mac) return std::unexpected(mac.error());

  // Mixes the desktop's own key text, nonce and name with the id and certificate received. If the
  // phone worked with other values, its transcript differs and so does its mac.
  auto transcript = transcript_digest(exchange.jwk, exchange.nonce, exchange.pc_name, *device_id, *certificate_der);
  if (!transcript) return std::unexpected(transcript.error());
  auto expected = reply_mac(exchange.secret, *transcript);
  if (!expected) return std::unexpected(expected.error());
  // The turning point: before it faults are plain errors, after it the reply is known to come from
  // a holder of the secret.
  if (!same_mac(*mac, *expected)) return not_for_this_code();

  auto signed_digest = proof_digest(*transcript);
  // A failure to compute the digest is an error of this side, so it is not reported as a refusal.
  if (!signed_digest) return std::unexpected(signed_digest.error());
  std::string common_name;
  if (auto fault = later_fault(*device_id, *certificate_der, *proof_text, *signed_digest, common_name))
    return Refused{std::move(*fault), *transcript};
  // The id and certificate are moved last, after the transcript and later_fault have used them.
  return Accepted{PairedPhone{std::move(*device_id), std::move(*certificate_der), std::move(common_name)}, *transcript};
}

}  // namespace tavolet::pair
