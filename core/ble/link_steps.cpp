/*
 * Small shared steps of the phone link: opening a manager with its first adapter, building the
 * scan filter, looking up a characteristic and printing a duration.
 */
#include "core/ble/link_steps.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/ble/companion_ble_client.hpp"
#include "core/util/log.hpp"

namespace tavolet::ble {

Task<FirstAdapter> open_first_adapter(const ManagerFactory& open) {
  // The factory is called here and only the awaitable it gave is awaited, so the reference `open`
  // is not used after the first suspension.
  auto opening = open ? open() : open_platform_manager();
  auto manager = co_await std::move(opening);
  if (!manager) co_return std::unexpected(manager.error());
  auto adapters = co_await (*manager)->adapters();
  if (!adapters) co_return std::unexpected(adapters.error());
  if (adapters->empty()) co_return fail(std::string(no_adapter_message));
  // Only the front element is moved from. The vector keeps its size, so the count logged below is
  // still the full one.
  FirstAdapter first{std::move(*manager), std::move(adapters->front())};
  log::get("ble")->debug("Adapter chosen: {} (first of {})", first.adapter->name(), adapters->size());
  co_return first;
}

ScanFilter phone_service_filter() {
  ScanFilter filter;
  filter.services.push_back(SERVICE_UUID);
  return filter;
}

std::optional<Characteristic> find_characteristic(const std::vector<Characteristic>& characteristics,
                                                  const Uuid& uuid) {
  auto it = std::find_if(characteristics.begin(), characteristics.end(),
                         [&](const Characteristic& c) { return c.uuid == uuid; });
  if (it == characteristics.end()) return std::nullopt;
  // A copy, so the result stays valid after the caller's vector is gone.
  return *it;
}

std::string seconds_text(std::chrono::milliseconds duration) {
  return fmt::format("{} s", std::chrono::duration<double>(duration).count());
}

}  // namespace tavolet::ble
