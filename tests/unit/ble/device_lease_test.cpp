// Requests take turns on one BlueZ device: in arrival order, a cancelled waiter
// leaves the queue, and other devices stay free meanwhile. A device's entry goes once
// nobody holds or waits for it, unless a Disconnect it noted may still be taking the
// link down.
#include "core/ble/bluez/device_lease.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace tavolet::ble::bluez {
namespace {

namespace asio = boost::asio;

// Lets every coroutine that is ready run before going on.
asio::awaitable<void> settle() {
  for (int i = 0; i < 20; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

asio::awaitable<void> take(std::string device, std::string name, std::vector<std::string>& order) {
  auto lease = co_await acquire_device(device);
  order.push_back(name);
}

TEST(DeviceLease, RequestsForOneDeviceTakeTurnsInArrivalOrder) {
  asio::io_context io;
  std::vector<std::string> order;
  asio::cancellation_signal cancel_b;
  std::optional<bool> b_aborted;

  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    std::optional<DeviceLease> held(co_await acquire_device("/org/bluez/hci0/dev_A"));
    order.push_back("holder");
    asio::co_spawn(executor, take("/org/bluez/hci0/dev_A", "a", order), asio::detached);
    asio::co_spawn(executor, take("/org/bluez/hci0/dev_A", "b", order),
                   asio::bind_cancellation_slot(cancel_b.slot(), [&](std::exception_ptr error) {
                     try {
                       if (error) std::rethrow_exception(error);
                       b_aborted = false;
                     } catch (const boost::system::system_error& e) {
                       b_aborted = e.code() == asio::error::operation_aborted;
                     }
                   }));
    asio::co_spawn(executor, take("/org/bluez/hci0/dev_A", "c", order), asio::detached);
    asio::co_spawn(executor, take("/org/bluez/hci0/dev_B", "other device", order), asio::detached);
    co_await settle();
    cancel_b.emit(asio::cancellation_type::terminal);
    co_await settle();
    EXPECT_EQ(order, (std::vector<std::string>{"holder", "other device"}));
    EXPECT_EQ(b_aborted, std::optional<bool>(true));
    held.reset();
  }, asio::detached);
  io.run();

  EXPECT_EQ(order, (std::vector<std::string>{"holder", "other device", "a", "c"}));
  // Everything was released: the device is free again at once.
  order.clear();
  asio::co_spawn(io, take("/org/bluez/hci0/dev_A", "again", order), asio::detached);
  io.restart();
  io.run();
  EXPECT_EQ(order, std::vector<std::string>{"again"});
}

// Runs `task` to its end on a fresh io_context.
void run(asio::awaitable<void> task) {
  asio::io_context io;
  asio::co_spawn(io, std::move(task), [](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  });
  io.run();
}

std::string address(int i) { return "/org/bluez/hci0/dev_5A_00_00_00_" + std::to_string(100 + i).substr(1); }

TEST(DeviceLease, EntriesGoOnceNobodyHoldsOrWaitsForThem) {
  // Phones with rotating private addresses: a new device path for every request.
  run([]() -> asio::awaitable<void> {
    for (int i = 0; i < 64; ++i) {
      auto lease = co_await acquire_device(address(i));
      EXPECT_EQ(keyed_turns<DeviceTurn>(), 1u);
    }
    EXPECT_EQ(keyed_turns<DeviceTurn>(), 0u);
  }());

  // A holder and a waiter keep the entry; a cancelled waiter does not.
  run([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    std::vector<std::string> order;
    std::optional<DeviceLease> held(co_await acquire_device(address(1)));
    asio::co_spawn(executor, take(address(1), "waiter", order), asio::detached);
    std::optional<DeviceLease> other(co_await acquire_device(address(2)));
    co_await settle();
    EXPECT_EQ(keyed_turns<DeviceTurn>(), 2u);
    held.reset();
    co_await settle();
    EXPECT_EQ(order, std::vector<std::string>{"waiter"});
    EXPECT_EQ(keyed_turns<DeviceTurn>(), 1u);
    other.reset();
    EXPECT_EQ(keyed_turns<DeviceTurn>(), 0u);

    asio::cancellation_signal cancel;
    held.emplace(co_await acquire_device(address(3)));
    asio::co_spawn(executor, take(address(3), "cancelled", order),
                   asio::bind_cancellation_slot(cancel.slot(), [](std::exception_ptr) {}));
    co_await settle();
    cancel.emit(asio::cancellation_type::terminal);
    co_await settle();
    EXPECT_EQ(keyed_turns<DeviceTurn>(), 1u);
    held.reset();
    co_await settle();
    EXPECT_EQ(order, std::vector<std::string>{"waiter"});
    EXPECT_EQ(keyed_turns<DeviceTurn>(), 0u);
  }());
}

TEST(DeviceLease, ADisconnectsNoteOutlivesItsHolderUntilTheLinkMustBeDown) {
  run([]() -> asio::awaitable<void> {
    const auto now = TurnClock::now();
    {
      auto lease = co_await acquire_device(address(1));
      lease.turn().disconnect_sent = now;
    }
    EXPECT_EQ(keyed_turns<DeviceTurn>(), 1u);
    {
      // The next holder learns of it, and takes it over.
      auto lease = co_await acquire_device(address(1));
      EXPECT_EQ(lease.turn().disconnect_sent, std::optional<TurnClock::time_point>(now));
      lease.turn().disconnect_sent.reset();
    }
    EXPECT_EQ(keyed_turns<DeviceTurn>(), 0u);

    // A note whose link must be down by now is not kept.
    {
      auto lease = co_await acquire_device(address(2));
      lease.turn().disconnect_sent = now - 2 * link_down_limit;
    }
    EXPECT_EQ(keyed_turns<DeviceTurn>(), 0u);

    // A note still needed when its holder left goes with a later turn on another device
    // once it is no longer needed.
    {
      auto lease = co_await acquire_device(address(3));
      lease.turn().disconnect_sent = TurnClock::now() - link_down_limit + std::chrono::milliseconds(100);
    }
    EXPECT_EQ(keyed_turns<DeviceTurn>(), 1u);
    auto deadline = TurnClock::now() + std::chrono::seconds(20);
    while (keyed_turns<DeviceTurn>() != 0 && TurnClock::now() < deadline) {
      auto other = co_await acquire_device(address(4));
      co_await settle();
    }
    EXPECT_EQ(keyed_turns<DeviceTurn>(), 0u);
  }());
}

}  // namespace
}  // namespace tavolet::ble::bluez
