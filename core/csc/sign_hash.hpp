#pragma once
// POST /csc/v2/signatures/signHash: check the SAD, decode the first hash, and have
// the phone sign it over the Bluetooth LE link. The user is told what is signed and
// for which program (see signing_notice.hpp).
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/ble/link_settings.hpp"
#include "core/csc/records.hpp"
#include "core/csc/state.hpp"
#include "core/http/peer_owner.hpp"
#include "core/http/reply.hpp"
#include "core/notify/desktop_notifications.hpp"

namespace tavolet {

struct SignHashSettings {
  ble::LinkSettings link;  // the phone link's timings and backend
  std::shared_ptr<notify::DesktopNotifications> notifications;  // null: none shown
};

// `peer`: the client's socket, from which the requesting program is found.
boost::asio::awaitable<http::Reply> sign_hash(CscState state, SignHashRequest request, const SignHashSettings& settings,
                                              std::optional<http::PeerOwner> peer);

}  // namespace tavolet
