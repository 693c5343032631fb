/*
 * Implements the general manager, adapter, peripheral and stream interfaces as thin handles over
 * one Link. open_manager() opens the Link and wraps it in a LinkOwner, which the manager shares
 * with its adapters, and they with their peripherals and streams, so a surviving handle of any
 * kind keeps the session open. Operations run on the link's strand through run_on; destructors
 * cannot wait, so they post their cleanup there instead. A process-wide count rises when a
 * LinkOwner is built and falls once its link has been closed, and sessions_ended() waits for it to
 * reach zero.
 */
#include "core/ble/bluez/bluez_central.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/ble/bluez/link.hpp"

namespace tavolet::ble::bluez {
namespace {

using Ended = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The sessions of this process whose end has not been carried out yet, and who waits
// for there to be none.
struct OpenSessions {
  // Guards both members below: sessions end on their own strands, while sessions_ended() runs on
  // its caller's executor.
  std::mutex mutex;
  std::size_t open = 0;
  std::vector<std::shared_ptr<Ended>> waiters;

  void opened() {
    std::lock_guard lock(mutex);
    ++open;
  }
  // Wakes the waiters only at zero: with two sessions open, the first call goes from 2 to 1 and
  // returns, the second reaches 0 and signals everyone. The list is swapped out, so each waiter is
  // signalled once and a later round starts with an empty list.
  void closed() {
    std::lock_guard lock(mutex);
    if (--open > 0) return;
    for (auto& waiter : std::exchange(waiters, {})) waiter->try_send(boost::system::error_code{});
  }
};

OpenSessions& open_sessions() {
  static OpenSessions sessions;
  return sessions;
}

// The link of one session, shared by the manager, adapters, peripherals and streams
// it handed out; the last one released closes the link.
class LinkOwner {
 public:
  explicit LinkOwner(std::shared_ptr<Link> link) : link_(std::move(link)) { open_sessions().opened(); }
  ~LinkOwner() {
    // Posted because the last handle may be released on another thread while the link is used on
    // its strand. The lambda's own reference keeps the Link alive until close() has run. closed()
    // comes second, so the count cannot reach zero before this link is closed.
    asio::post(link_->strand(), [link = link_] {
      link->close();
      open_sessions().closed();
    });
  }
  LinkOwner(const LinkOwner&) = delete;
  LinkOwner& operator=(const LinkOwner&) = delete;

  Link& link() const { return *link_; }
  const Strand& strand() const { return link_->strand(); }

 private:
  std::shared_ptr<Link> link_;
};

class BluezStream final : public NotificationStream {
 public:
  BluezStream(std::shared_ptr<LinkOwner> owner, uint64_t id) : owner_(std::move(owner)), id_(id) {}
  ~BluezStream() override {
    // Captures copies, since this object is gone when the handler runs. The copied owner also
    // keeps the session open until the stream is closed; if it is the last one, its destructor
    // then posts the closing of the link behind this.
    asio::post(owner_->strand(), [owner = owner_, id = id_] { owner->link().close_stream(id); });
  }
  Task<std::optional<Notification>> next() override {
    co_return co_await run_on(owner_->strand(), owner_->link().next_notification(id_));
  }

 private:
  std::shared_ptr<LinkOwner> owner_;
  uint64_t id_;
};

class BluezPeripheral final : public Peripheral {
 public:
  BluezPeripheral(std::shared_ptr<LinkOwner> owner, std::string path)
      : owner_(std::move(owner)), path_(std::move(path)) {}

  std::string name() const override { return path_; }
  Task<void> connect() override { co_return co_await run_on(strand(), link().connect(path_)); }
  Task<void> discover_services() override {
    co_return co_await run_on(strand(), link().discover_services(path_));
  }
  Task<std::vector<Characteristic>> characteristics() override {
    co_return co_await run_on(strand(), link().characteristics(path_));
  }
  // Addressed by the characteristic's id, as are the writes; path_ serves only the operations on
  // the whole device.
  Task<void> subscribe(const Characteristic& c) override {
    co_return co_await run_on(strand(), link().start_notify(c.id));
  }
  Task<void> unsubscribe(const Characteristic& c) override {
    co_return co_await run_on(strand(), link().stop_notify(c.id));
  }
  Task<std::shared_ptr<NotificationStream>> notifications() override {
    auto id = co_await run_on(strand(), link().open_stream(path_));
    if (!id) co_return std::unexpected(id.error());
    co_return std::make_shared<BluezStream>(owner_, *id);
  }
  Task<void> write_without_response(const Characteristic& c, std::vector<uint8_t> value) override {
    co_return co_await run_on(strand(), link().write_command(c.id, std::move(value)));
  }
  Task<void> write_with_response(const Characteristic& c, std::vector<uint8_t> value) override {
    co_return co_await run_on(strand(), link().write_request(c.id, std::move(value)));
  }
  Task<void> disconnect() override { co_return co_await run_on(strand(), link().disconnect(path_)); }

 private:
  Link& link() { return owner_->link(); }
  const Strand& strand() { return owner_->strand(); }
  std::shared_ptr<LinkOwner> owner_;
  std::string path_;
};

class BluezAdvertisementStream final : public AdvertisementStream {
 public:
  BluezAdvertisementStream(std::shared_ptr<LinkOwner> owner, uint64_t id) : owner_(std::move(owner)), id_(id) {}
  ~BluezAdvertisementStream() override {
    asio::post(owner_->strand(), [owner = owner_, id = id_] { owner->link().close_feed(id); });
  }
  Task<std::optional<Advertisement>> next() override {
    auto heard = co_await run_on(owner_->strand(), owner_->link().next_heard(id_));
    if (!heard) co_return std::unexpected(heard.error());
    // A success without a value is passed on as it is, so callers can tell it from an error.
    if (!*heard) co_return std::optional<Advertisement>{};
    auto& device = **heard;
    co_return Advertisement{std::make_shared<BluezPeripheral>(owner_, std::move(device.device)),
                            std::move(device.services), std::move(device.service_data)};
  }

 private:
  std::shared_ptr<LinkOwner> owner_;
  uint64_t id_;
};

class BluezAdapter final : public Adapter {
 public:
  BluezAdapter(std::shared_ptr<LinkOwner> owner, std::string path)
      : owner_(std::move(owner)), path_(std::move(path)) {}

  std::string name() const override { return path_; }
  Task<void> start_scan(ScanFilter filter) override {
    co_return co_await run_on(owner_->strand(), owner_->link().start_scan(path_, std::move(filter.services)));
  }
  Task<void> stop_scan() override {
    co_return co_await run_on(owner_->strand(), owner_->link().stop_scan(path_));
  }
  Task<std::vector<std::shared_ptr<Peripheral>>> peripherals() override {
    auto paths = co_await run_on(owner_->strand(), owner_->link().scan_results(path_));
    if (!paths) co_return std::unexpected(paths.error());
    std::vector<std::shared_ptr<Peripheral>> found;
    // Each peripheral shares the owner, so it stays usable after the adapter and the manager have
    // been released.
    for (auto& path : *paths) found.push_back(std::make_shared<BluezPeripheral>(owner_, std::move(path)));
    co_return found;
  }
  Task<std::shared_ptr<AdvertisementStream>> advertisements() override {
    auto id = co_await run_on(owner_->strand(), owner_->link().open_feed(path_));
    if (!id) co_return std::unexpected(id.error());
    co_return std::make_shared<BluezAdvertisementStream>(owner_, *id);
  }

 private:
  std::shared_ptr<LinkOwner> owner_;
  std::string path_;
};

class BluezManager final : public Manager {
 public:
  explicit BluezManager(std::shared_ptr<LinkOwner> owner) : owner_(std::move(owner)) {}

  Task<std::vector<std::shared_ptr<Adapter>>> adapters() override {
    auto paths = co_await run_on(owner_->strand(), owner_->link().adapters());
    if (!paths) co_return std::unexpected(paths.error());
    std::vector<std::shared_ptr<Adapter>> found;
    for (auto& path : *paths) found.push_back(std::make_shared<BluezAdapter>(owner_, std::move(path)));
    co_return found;
  }

 private:
  std::shared_ptr<LinkOwner> owner_;
};

}  // namespace

Task<std::shared_ptr<Manager>> open_manager() {
  // A caller that runs on a strand already (the API server gives each request one)
  // shares it with its session: no hop between the two for every operation.
  auto executor = co_await asio::this_coro::executor;
  // target() gives null unless the executor holds exactly a Strand; any other executor gets a new
  // strand built on top of it.
  const auto* own = executor.target<Strand>();
  Strand strand = own ? *own : asio::make_strand(executor);
  auto link = co_await run_on(strand, Link::open(strand));
  if (!link) co_return std::unexpected(link.error());
  // The owner is built only after a successful open, so a failed one is never counted as a
  // session.
  co_return std::make_shared<BluezManager>(std::make_shared<LinkOwner>(std::move(*link)));
}

asio::awaitable<bool> sessions_ended(std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  // The channel is the concurrent kind because closed() sends from another strand. Its buffer of
  // one keeps a signal that arrives before async_receive below has started.
  auto waiter = std::make_shared<Ended>(executor, 1);
  auto& sessions = open_sessions();
  {
    // The check and the registration share one lock, so the last session cannot end unnoticed
    // between them. The block ends before the first wait, as a mutex must not stay locked while a
    // coroutine is suspended.
    std::lock_guard lock(sessions.mutex);
    if (sessions.open == 0) co_return true;
    sessions.waiters.push_back(waiter);
  }
  asio::steady_timer timer(executor, limit);
  // Whichever finishes first cancels the other; index 0 is the channel, index 1 the timer.
  auto first = co_await (waiter->async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
  if (first.index() == 0) co_return true;
  std::lock_guard lock(sessions.mutex);
  // Without this, a waiter that timed out would stay listed until the count next reached zero. If
  // closed() has just taken the list, nothing is found and nothing happens.
  std::erase(sessions.waiters, waiter);
  co_return false;
}

}  // namespace tavolet::ble::bluez
