#include "core/csc/sign_hash.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "core/ble/companion_ble_client.hpp"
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

}  // namespace

boost::asio::awaitable<http::Reply> sign_hash(CscState state, SignHashRequest request,
                                              const ble::LinkSettings& link_settings) {
  const ble::LinkSettings link = link_settings;  // the handler may outlive the caller's copy
  if (!state.sad->validate(request.SAD, request.credentialID)) co_return status(401);

  if (request.hash.empty()) co_return status(400);
  auto hash = base64::decode_url(request.hash.front());
  if (!hash) hash = base64::decode_standard(request.hash.front());
  if (!hash) co_return status(400);

  auto client = co_await ble::CompanionBleClient::connect(link);
  if (!client) {
    log::get("csc")->error("BLE connect failed: {}", client.error().message);
    co_return status(503);
  }

  auto message = sign_request_message(request.credentialID, *hash);
  std::vector<uint8_t> bytes(message.begin(), message.end());
  auto reply = co_await client->write_and_notify(ble::REQUEST_CHAR_UUID, ble::RESPONSE_CHAR_UUID, std::move(bytes),
                                                 link.notify_timeout);
  if (!reply) {
    // The client is only released here: the link goes with it.
    log::get("csc")->error("BLE sign request failed: {}", reply.error().message);
    co_return status(500);
  }
  auto disconnected = co_await client->disconnect();
  (void)disconnected;

  const std::string text(reply->begin(), reply->end());
  auto value = json::parse_value(text);
  if (!value || value->kind != json::Value::Kind::object) co_return status(500);
  if (const auto* s = value->find("status"); s && s->kind == json::Value::Kind::string && s->string == "rejected")
    co_return status(403);
  const auto* signature = value->find("signature");
  if (!signature || signature->kind != json::Value::Kind::string) co_return status(500);
  co_return http::Reply{200, to_json(SignHashResponse{{signature->string}}), content_type_json, {}};
}

}  // namespace tavolet
