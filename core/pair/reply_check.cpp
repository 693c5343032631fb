#include "core/pair/reply_check.hpp"

#include <optional>

#include <openssl/crypto.h>

#include "core/cert/certificate.hpp"
#include "core/cert/signature_check.hpp"
#include "core/json/json.hpp"
#include "core/pair/reply_pieces.hpp"
#include "core/pair/text.hpp"
#include "core/pair/transcript.hpp"
#include "core/util/base64.hpp"
#include "core/util/outside_text.hpp"
#include "core/util/utf8.hpp"

namespace tavolet::pair {
namespace {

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

constexpr std::size_t shown_text_max_size = 256;

// The phone's text for one line: escapes for what must not act (outside_text), spaces
// collapsed; empty when it holds nothing but spaces, control and reordering characters.
std::string shown_line(std::string_view text) {
  if (one_line(text, shown_text_max_size).empty()) return "";
  return one_line(outside_text::shown(text, shown_text_max_size), shown_text_max_size);
}

std::unexpected<Error> not_valid(std::string_view what) {
  return fail("The phone's reply is not valid: " + std::string(what));
}

std::unexpected<Error> unusable_certificate(std::string_view why) {
  return fail("The phone's certificate cannot be used: " + std::string(why));
}

Result<PairReply> read_reply(std::string_view reply) {
  if (reply.size() > reply_max_size) return not_valid("it is longer than 65,536 bytes");
  if (reply.find_first_not_of(" \t\r\n") == std::string_view::npos) return not_valid("it is empty");
  if (!utf8::valid(reply)) return not_valid("it is not UTF-8 text");
  if (reply[reply.find_first_not_of(" \t\r\n")] != '{') return not_valid("it is not a JSON object");
  auto parsed = json::from_slice<PairReply>(reply);
  if (!parsed) return not_valid(parsed.error().message);
  if (parsed->type != "pair") return not_valid("its type is not \"pair\"");
  return std::move(*parsed);
}

Result<std::vector<uint8_t>> decoded(const std::optional<std::string>& member, std::string_view name) {
  if (!member) return not_valid(std::string(name) + " is missing");
  auto bytes = base64::decode_standard(*member);
  if (!bytes) return not_valid(std::string(name) + " is not standard Base64");
  return std::move(*bytes);
}

constexpr std::string_view ec_public_key_oid = "1.2.840.10045.2.1";

bool supported_curve(std::string_view oid) {
  return oid == "1.2.840.10045.3.1.7" || oid == "1.3.132.0.34" || oid == "1.3.132.0.35";
}

}  // namespace

Result<PairedPhone> check_reply(std::string_view request, const Secret& secret, std::string_view text) {
  auto reply = read_reply(text);
  if (!reply) return std::unexpected(reply.error());
  if (reply->error) {
    std::string reason = shown_line(*reply->error);
    return fail("The phone declined: " + (reason.empty() ? std::string("no reason given") : reason));
  }

  if (!reply->device_id) return not_valid("deviceId is missing");
  const std::string& device_id = *reply->device_id;
  if (device_id.empty()) return not_valid("deviceId is empty");
  if (device_id.size() > device_id_max_size) return not_valid("deviceId is longer than 128 bytes");
  if (has_control_character(device_id)) return not_valid("deviceId holds a control character");
  auto certificate_der = decoded(reply->certificate, "certificate");
  if (!certificate_der) return std::unexpected(certificate_der.error());
  auto mac = decoded(reply->mac, "mac");
  if (!mac) return std::unexpected(mac.error());
  auto proof = decoded(reply->proof, "proof");
  if (!proof) return std::unexpected(proof.error());

  auto transcript = transcript_digest(request, device_id, *certificate_der);
  if (!transcript) return std::unexpected(transcript.error());
  auto expected_mac = reply_mac(secret, *transcript);
  if (!expected_mac) return std::unexpected(expected_mac.error());
  if (mac->size() != expected_mac->size() || CRYPTO_memcmp(mac->data(), expected_mac->data(), mac->size()) != 0)
    return fail("The phone's reply was not made for this code");

  auto certificate = cert::read_certificate(*certificate_der);
  if (!certificate) return unusable_certificate("it is not one DER X.509 certificate");
  const cert::PublicKey& key = certificate->key;
  if (key.algorithm_oid != ec_public_key_oid) return unusable_certificate("its key is not an EC key");
  if (!key.curve_oid) return unusable_certificate("its EC key has no named curve");
  if (!supported_curve(*key.curve_oid))
    return unusable_certificate("its key is on the curve " + *key.curve_oid + ", not on P-256, P-384 or P-521");
  auto ecdsa = cert::EcdsaKey::of(key);
  if (!ecdsa) return unusable_certificate("its key cannot be read");
  if (!ecdsa->verifies(*transcript, *proof)) return fail("The phone's proof of its key does not verify");

  std::string common_name = shown_line(certificate->common_name.value_or(""));
  if (common_name.empty()) common_name = shown_line(device_id);
  return PairedPhone{device_id, std::move(*certificate_der), std::move(common_name)};
}

}  // namespace tavolet::pair
