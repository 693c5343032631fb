#pragma once
// Steps every road on the phone link takes, whatever it carries: a fresh session with
// the stack on its first adapter, the scan filter on the phone's service, an operation
// raced against a timer, a characteristic looked up by its UUID.
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/ble/central.hpp"
#include "core/ble/uuid.hpp"

namespace tavolet::ble {

inline constexpr std::string_view no_adapter_message = "No Bluetooth adapter found";

struct FirstAdapter {
  std::shared_ptr<Manager> manager;
  std::shared_ptr<Adapter> adapter;
};

// A new session from `open` (empty: the platform's backend) and the first of its
// adapters; the others are released. Errors: the stack's own text, or
// no_adapter_message when the stack has none.
Task<FirstAdapter> open_first_adapter(const ManagerFactory& open);

// Only peripherals that advertise SERVICE_UUID.
ScanFilter phone_service_filter();

// The characteristic with that UUID (the first one, in the stack's order).
std::optional<Characteristic> find_characteristic(const std::vector<Characteristic>& characteristics,
                                                  const Uuid& uuid);

// "30 s", "0.5 s": whole seconds as an integer, others as their shortest decimal.
std::string seconds_text(std::chrono::milliseconds duration);

// The task's result, or nothing once the timer has fired first (the task is then
// cancelled and has ended). Cancelled from outside, both end and the cancellation is
// thrown on.
template <class T>
boost::asio::awaitable<std::optional<T>> before(boost::asio::awaitable<T> task, boost::asio::steady_timer& timer) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::variant<T, std::monostate> first;
  try {
    first = co_await (std::move(task) || timer.async_wait(boost::asio::use_awaitable));
  } catch (const boost::asio::multiple_exceptions& e) {
    std::rethrow_exception(e.first_exception());
  }
  if (first.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

}  // namespace tavolet::ble
