#pragma once
// Hands work from runtime threads to the UI thread's event loop. Created and destroyed
// on the UI thread; senders may outlive it: what they post after that is dropped.
#include <functional>
#include <memory>

namespace tavolet {

class UiInbox {
 public:
  // Safe to call from any thread, any number of times, also after the inbox is gone.
  using Sender = std::function<void(std::function<void()> work)>;

  UiInbox();
  ~UiInbox();
  UiInbox(const UiInbox&) = delete;
  UiInbox& operator=(const UiInbox&) = delete;

  Sender sender() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tavolet
