#pragma once
// Channel<T>: values handed, in order, from callbacks on a link's strand to a waiting
// coroutine: an Asio concurrent channel, so a waiter may be cancelled from any thread.
//
// receive(channel): the next value. A cancelled wait, or a waiter dropped by
// channel.cancel(), throws operation_aborted like every Asio operation. A value sent
// with an error code ends the channel: that receive and every later one give nullopt.
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/basic_concurrent_channel.hpp>
#include <boost/asio/experimental/channel_traits.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace tavolet::dbus {

template <class T>
using Channel = boost::asio::experimental::basic_concurrent_channel<
    boost::asio::any_io_executor, boost::asio::experimental::channel_traits<>, void(boost::system::error_code, T)>;

template <class T>
boost::asio::awaitable<std::optional<T>> receive(Channel<T>& channel) {
  namespace asio = boost::asio;
  auto [error, value] = co_await channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (error == asio::experimental::error::channel_cancelled)
    throw boost::system::system_error(asio::error::operation_aborted);
  if (error) {
    channel.close();
    co_return std::nullopt;
  }
  co_return std::optional<T>(std::move(value));
}

}  // namespace tavolet::dbus
