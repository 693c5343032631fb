// Requests take turns on one BlueZ device: in arrival order, a cancelled waiter
// leaves the queue, and other devices stay free meanwhile.
#include "core/ble/bluez/device_lease.hpp"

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

}  // namespace
}  // namespace tavolet::ble::bluez
