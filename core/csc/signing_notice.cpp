/*
 * Reports the course of one signing request through a single desktop notification and a closing
 * log line. The texts build on each other: looking_for settles how program and phone are named,
 * and waiting_for_confirmation and finish reuse those names. finish may also come first, for a
 * request turned down early, and then it just logs. The destructor finishes whatever was left
 * open.
 */
#include "core/csc/signing_notice.hpp"

#include <string_view>
#include <utility>

#include "core/notify/markup.hpp"
#include "core/util/log.hpp"

namespace tavolet {
namespace {

struct OutcomeText {
  std::string_view summary;  // the notification's, empty: none shown
  std::string_view logged;   // the log line's
};

// The views point at string literals, so they stay valid after the return. A signature that does
// not verify looks like any other failure to the user; the log line tells them apart.
OutcomeText text_of(SigningOutcome outcome) {
  switch (outcome) {
    case SigningOutcome::sad_refused: return {"", "SAD not accepted"};
    case SigningOutcome::unreadable_hash: return {"", "hash not readable"};
    case SigningOutcome::phone_not_found: return {"Phone not found", "phone not found"};
    case SigningOutcome::no_answer: return {"No answer from the phone", "no answer from the phone"};
    case SigningOutcome::failed: return {"Signing failed", "signing failed"};
    case SigningOutcome::unverified_signature: return {"Signing failed", "signature does not verify"};
    case SigningOutcome::refused: return {"Refused on the phone", "refused on the phone"};
    case SigningOutcome::signed_hash: return {"Signed", "signed"};
    case SigningOutcome::cancelled: return {"Signing cancelled", "cancelled"};
  }
  return {"", ""};
}

}  // namespace

SigningNotice::SigningNotice(std::shared_ptr<notify::DesktopNotifications> notifications,
                             std::optional<http::PeerOwner> peer, std::string credential_id)
    : notifications_(std::move(notifications)), peer_(peer), credential_id_(std::move(credential_id)) {}

void SigningNotice::identify_requester() {
  // program_ doubles as the "already looked up" mark: it is filled even when no process is found,
  // so a failed lookup is not repeated.
  if (!program_.empty()) return;
  if (peer_) requester_ = http::process_of(*peer_);
  // Escaped because the notification body is markup, while the log line uses the raw name: process
  // signer with pid 42 gives "signer (pid 42)" here and "signer[42]" there.
  program_ = requester_ ? notify::escape_markup(requester_->name) + " (pid " + std::to_string(requester_->pid) + ")"
                        : std::string("A program");
}

SigningNotice::~SigningNotice() {
  try {
    if (!finished_) finish(SigningOutcome::cancelled);
  } catch (...) {
    // Telling the user is never worth failing the request's unwinding.
  }
}

void SigningNotice::show(std::string summary, std::string body) {
  if (!notifications_) return;
  // Opened on first use and kept, so later calls replace the text instead of adding a second
  // notification.
  if (!notification_) notification_ = notifications_->open();
  notification_->show(notify::Notice{std::move(summary), std::move(body)});
}

void SigningNotice::looking_for(std::string phone) {
  identify_requester();
  phone_ = notify::escape_markup(phone);
  show("Signature requested", program_ + " asks to sign with " + phone_ + ". Looking for your phone…");
}

void SigningNotice::waiting_for_confirmation() {
  show("Confirm on your phone", program_ + " asks to sign with " + phone_ + ". Confirm or refuse it on your phone.");
}

void SigningNotice::finish(SigningOutcome outcome) {
  if (finished_) return;
  // Set before anything that can throw; otherwise the destructor would report the same request
  // again as cancelled.
  finished_ = true;
  auto text = text_of(outcome);
  // Without an open notification, looking_for has not got through and the names may still be
  // empty, so nothing is shown.
  if (!text.summary.empty() && notification_)
    show(std::string(text.summary), program_ + " asked to sign with " + phone_ + ".");
  auto logger = log::get("csc");
  // Skips the process lookup when the line would be discarded anyway.
  if (!logger->should_log(spdlog::level::info)) return;
  identify_requester();
  std::string from = requester_ ? requester_->name + "[" + std::to_string(requester_->pid) + "]"
                                : std::string("A program");
  logger->info("signHash from {} for {}: {}", from, credential_id_, text.logged);
}

}  // namespace tavolet
