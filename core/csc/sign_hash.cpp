#include "core/csc/sign_hash.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ble/companion_ble_client.hpp"
#include "core/cert/certificate_cache.hpp"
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

// How the notification names the phone: its certificate's common name, else its identifier.
boost::asio::awaitable<std::string> phone_name(const CscState& state, const std::string& device_id) {
  std::optional<std::vector<uint8_t>> der;
  {
    auto store = co_await state.store->lock();
    if (const auto* device = store->find(device_id)) der = device->qes_cert_der;
  }
  if (der) {
    if (auto certificate = cert::read_certificate_cached(*der); certificate && certificate->common_name)
      co_return *certificate->common_name;
  }
  co_return device_id;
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

  auto phone = co_await phone_name(state, request.credentialID);
  notice.looking_for(std::move(phone));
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
  auto disconnected = co_await client->disconnect();
  (void)disconnected;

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
  notice.finish(SigningOutcome::signed_hash);
  co_return http::Reply{200, to_json(SignHashResponse{{signature->string}}), content_type_json, {}};
}

}  // namespace tavolet
