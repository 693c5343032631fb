// macOS has no freedesktop notification service: notifications are not shown.
#if defined(__APPLE__)
#include "core/notify/desktop_notifications.hpp"

namespace tavolet::notify {

// Empty, but the type must be complete here: open() creates one, and the class in the shared
// header holds a pointer to it.
struct DesktopNotification::State {};
struct DesktopNotifications::Shared {};

void DesktopNotification::show(Notice) {}

std::shared_ptr<DesktopNotifications> DesktopNotifications::create(boost::asio::any_io_executor) {
  return std::shared_ptr<DesktopNotifications>(new DesktopNotifications(std::make_shared<Shared>()));
}

DesktopNotification DesktopNotifications::open() { return DesktopNotification(std::make_shared<DesktopNotification::State>()); }

// Nothing is sent on this platform, so there is nothing to wait for: the result is true at once,
// whatever the limit.
boost::asio::awaitable<bool> DesktopNotifications::settled(std::chrono::milliseconds) { co_return true; }

}  // namespace tavolet::notify
#endif
