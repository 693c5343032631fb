#pragma once
// Desktop notifications through the freedesktop notification service
// (org.freedesktop.Notifications on the session bus), each updated in place as what
// it tells about goes on. Nothing ever waits for the service: updates are queued on
// the notifications' own strand and sent from there, and a notification whose first
// message is still unanswered sends its latest text once the answer (its id) comes.
// Any failure (no session bus, no service, no answer) is logged once at debug level
// on "notify" and otherwise ignored. macOS: not shown (no freedesktop service).
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tavolet::notify {

struct Notice {
  std::string summary;  // plain text
  std::string body;     // may hold markup: escape what comes from elsewhere (see markup.hpp)
};

class DesktopNotifications;

// One notification on the desktop.
class DesktopNotification {
 public:
  // Replaces what the notification shows.
  void show(Notice notice);

 private:
  friend class DesktopNotifications;
  struct State;
  explicit DesktopNotification(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class DesktopNotifications {
 public:
  // The session bus is opened when the first notification is shown; "Tavolet" is the
  // application name the service is given.
  static std::shared_ptr<DesktopNotifications> create(boost::asio::any_io_executor executor);

  // A new notification, not shown yet.
  DesktopNotification open();

  // Waits until every text shown so far has been sent and answered (or has failed),
  // at most `limit`; false when the limit passed first. For a program about to exit.
  boost::asio::awaitable<bool> settled(std::chrono::milliseconds limit);

 private:
  friend class DesktopNotification;
  struct Shared;
  explicit DesktopNotifications(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace tavolet::notify
