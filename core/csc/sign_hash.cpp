#include "core/csc/sign_hash.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "core/ble/companion_ble_client.hpp"
#include "core/cert/certificate_cache.hpp"
#include "core/cert/signature_check.hpp"
#include "core/csc/signing_notice.hpp"
#include "core/csc/json_body.hpp"
#include "core/json/json.hpp"
#include "core/util/base64.hpp"
#include "core/util/log.hpp"

namespace tavolet {
namespace {

// {"deviceId":...,"hash":<standard padded Base64>,"type":"qes"}, keys in order.
std::string sign_request_message(std::string_view device_id, const std::vector<uint8_t>& hash) {
  std::string message;
  json::Writer(message)
      .begin_object()
      .key("deviceId")
      .string(device_id)
      .key("hash")
      .string(base64::encode_standard(hash))
      .key("type")
      .string("qes")
      .end_object();
  return message;
}

http::Reply status(unsigned code) { return http::Reply::empty(code); }

// The certificate of the first device paired as this credential, as far as it can be read.
struct PairedCertificate {
  bool paired = false;
  std::optional<cert::Certificate> certificate;
};

boost::asio::awaitable<PairedCertificate> paired_certificate(const CscState& state, const std::string& device_id) {
  std::optional<std::vector<uint8_t>> der;
  {
    auto store = co_await state.store->lock();
    if (const auto* device = store->find(device_id)) der = device->qes_cert_der;
  }
  if (!der) co_return PairedCertificate{};
  co_return PairedCertificate{true, cert::read_certificate_cached(*der)};
}

// How the notification names the phone: its certificate's common name, else its identifier.
std::string phone_name(const PairedCertificate& paired, const std::string& device_id) {
  if (paired.certificate && paired.certificate->common_name) return *paired.certificate->common_name;
  return device_id;
}

// False when the paired certificate's key refutes the signature (standard Base64 of an
// ECDSA signature over the hash as sent); true when it verifies, or when there is
// nothing to check it with (a debug line says why).
bool signature_acceptable(const PairedCertificate& paired, const std::vector<uint8_t>& hash,
                          const std::string& signature) {
  auto not_checked = [](std::string_view why) {
    log::get("csc")->debug("the phone's signature is not checked: {}", why);
    return true;
  };
  if (!paired.paired) return not_checked("no device is paired with this credential's id");
  if (!paired.certificate) return not_checked("the paired certificate cannot be read");
  auto key = cert::EcdsaKey::of(paired.certificate->key);
  if (!key) return not_checked(key.error().message);
  auto bytes = base64::decode_standard(signature);
  return bytes && key->verifies(hash, *bytes);
}

}  // namespace

boost::asio::awaitable<http::Reply> sign_hash(CscState state, SignHashRequest request, const SignHashSettings& settings,
                                              std::optional<http::PeerOwner> peer) {
  const ble::LinkSettings link = settings.link;  // the handler may outlive the caller's copy
  SigningNotice notice(settings.notifications, peer, request.credentialID);
  if (!state.sad->validate(request.SAD, request.credentialID)) {
    notice.finish(SigningOutcome::sad_refused);
    co_return status(401);
  }

  std::optional<std::vector<uint8_t>> hash;
  if (!request.hash.empty()) {
    auto decoded = base64::decode_url(request.hash.front());
    if (!decoded) decoded = base64::decode_standard(request.hash.front());
    if (decoded) hash = std::move(*decoded);
  }
  if (!hash) {
    notice.finish(SigningOutcome::unreadable_hash);
    co_return status(400);
  }

  const auto paired = co_await paired_certificate(state, request.credentialID);
  notice.looking_for(phone_name(paired, request.credentialID));
  auto client = co_await ble::CompanionBleClient::connect(link);
  if (!client) {
    log::get("csc")->error("BLE connect failed: {}", client.error().message);
    notice.finish(SigningOutcome::phone_not_found);
    co_return status(503);
  }
  notice.waiting_for_confirmation();

  auto message = sign_request_message(request.credentialID, *hash);
  std::vector<uint8_t> bytes(message.begin(), message.end());
  auto reply = co_await client->write_and_notify(ble::REQUEST_CHAR_UUID, ble::RESPONSE_CHAR_UUID, std::move(bytes),
                                                 link.notify_timeout);
  if (!reply) {
    // The client is only released here: the link goes with it.
    log::get("csc")->error("BLE sign request failed: {}", reply.error().message);
    notice.finish(ble::is_notify_timeout(reply.error()) ? SigningOutcome::no_answer : SigningOutcome::failed);
    co_return status(500);
  }
  // The reply is in hand: the client is answered now, and the phone let go of meanwhile
  // (bluetoothd answers a Disconnect only once the link is down, seconds later). The
  // next request for the phone waits for that.
  ble::CompanionBleClient::disconnect_in_background(std::move(*client), co_await boost::asio::this_coro::executor);

  const std::string text(reply->begin(), reply->end());
  auto value = json::parse_value(text);
  const json::Value* signature = nullptr;
  if (value && value->kind == json::Value::Kind::object) {
    if (const auto* s = value->find("status"); s && s->kind == json::Value::Kind::string && s->string == "rejected") {
      notice.finish(SigningOutcome::refused);
      co_return status(403);
    }
    signature = value->find("signature");
  }
  if (!signature || signature->kind != json::Value::Kind::string) {
    notice.finish(SigningOutcome::failed);
    co_return status(500);
  }
  if (!signature_acceptable(paired, *hash, signature->string)) {
    log::get("csc")->error("BLE sign request failed: the phone's signature does not verify with the paired certificate");
    notice.finish(SigningOutcome::unverified_signature);
    co_return status(500);
  }
  notice.finish(SigningOutcome::signed_hash);
  co_return http::Reply{200, to_json(SignHashResponse{{signature->string}}), content_type_json, {}};
}

}  // namespace tavolet
