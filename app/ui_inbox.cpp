#include "app/ui_inbox.hpp"

#include <mutex>
#include <utility>

#include <QMetaObject>
#include <QObject>

namespace tavolet {

struct UiInbox::Shared {
  std::mutex mutex;
  QObject* receiver = nullptr;  // lives on the UI thread; null once the inbox is gone
};

UiInbox::UiInbox() : shared_(std::make_shared<Shared>()) { shared_->receiver = new QObject; }

UiInbox::~UiInbox() {
  QObject* receiver = nullptr;
  {
    std::lock_guard lock(shared_->mutex);
    receiver = std::exchange(shared_->receiver, nullptr);
  }
  delete receiver;  // work posted to it and not yet run goes with it
}

UiInbox::Sender UiInbox::sender() const {
  return [shared = shared_](std::function<void()> work) {
    std::lock_guard lock(shared->mutex);
    if (shared->receiver) QMetaObject::invokeMethod(shared->receiver, std::move(work), Qt::QueuedConnection);
  };
}

}  // namespace tavolet
