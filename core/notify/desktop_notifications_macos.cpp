// macOS has no freedesktop notification service: notifications are not shown.
#if defined(__APPLE__)
#include "core/notify/desktop_notifications.hpp"

namespace tavolet::notify {

struct Notification::State {};
struct DesktopNotifications::Shared {};

void Notification::show(Notice) {}

std::shared_ptr<DesktopNotifications> DesktopNotifications::create(boost::asio::any_io_executor) {
  return std::shared_ptr<DesktopNotifications>(new DesktopNotifications(std::make_shared<Shared>()));
}

Notification DesktopNotifications::open() { return Notification(std::make_shared<Notification::State>()); }

}  // namespace tavolet::notify
#endif
