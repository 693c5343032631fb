#pragma once
// What the user is told about one signHash request: a desktop notification, updated
// in place as the request goes on (from the moment the phone is looked for), and one
// info line on "csc" when it ends:
//   signHash from <program>[<pid>] for <credentialID>: <outcome>
// Neither ever delays or changes the request. A notice dropped before finish() (the
// request was abandoned) ends as cancelled.
#include <memory>
#include <optional>
#include <string>

#include "core/http/peer_owner.hpp"
#include "core/http/peer_process.hpp"
#include "core/notify/desktop_notifications.hpp"

namespace tavolet {

enum class SigningOutcome {
  sad_refused,      // 401: no notification shown
  unreadable_hash,  // 400: no notification shown
  phone_not_found,  // 503
  no_answer,        // 500: the phone's time to answer ran out
  failed,           // 500: any other fault of the exchange or the reply
  unverified_signature,  // 500: the signature does not verify with the paired certificate
  refused,          // 403: refused on the phone
  signed_hash,      // 200
  cancelled,        // the client left
};

class SigningNotice {
 public:
  // `notifications` may be null: then only the log line is written. `peer`: the
  // owner of the client's socket, when known; the process holding it is looked up
  // once, when the request is valid or when the log line is written, whichever comes first.
  SigningNotice(std::shared_ptr<notify::DesktopNotifications> notifications, std::optional<http::PeerOwner> peer,
                std::string credential_id);
  ~SigningNotice();
  SigningNotice(const SigningNotice&) = delete;
  SigningNotice& operator=(const SigningNotice&) = delete;

  // "Signature requested": the request is valid, the phone is being looked for.
  void looking_for(std::string phone);
  // "Confirm on your phone": the phone is connected and asked.
  void waiting_for_confirmation();
  void finish(SigningOutcome outcome);

 private:
  void show(std::string summary, std::string body);
  void identify_requester();

  std::shared_ptr<notify::DesktopNotifications> notifications_;
  std::optional<notify::DesktopNotification> notification_;
  std::optional<http::PeerOwner> peer_;
  std::optional<http::PeerProcess> requester_;
  std::string credential_id_;
  std::string program_;  // how the body names the requesting program (markup-safe); empty until looked up
  std::string phone_;    // how the body names the phone (markup-safe)
  bool finished_ = false;
};

}  // namespace tavolet
