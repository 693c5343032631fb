#include "core/pair/record.hpp"

#include <utility>

namespace tavolet::pair {

PairedDevice make_record(const PairedPhone& phone, std::string_view pc_name, std::string_view jwk, int64_t paired_at) {
  return PairedDevice{phone.device_id, std::string(pc_name), std::string(jwk), phone.certificate_der, paired_at,
                      std::nullopt};
}

boost::asio::awaitable<Result<Recorded>> record_reply(const Exchange& exchange, std::string_view reply,
                                                      std::filesystem::path devices_file, int64_t now) {
  auto phone = check_reply(exchange.request, exchange.secret, reply);
  if (!phone) co_return std::unexpected(phone.error());
  // A named task: GCC 12 mishandles destructible temporaries inside co_await expressions.
  auto adding = add_to_device_file(devices_file, make_record(*phone, exchange.pc_name, exchange.jwk, now));
  auto added = co_await std::move(adding);
  if (!added) co_return std::unexpected(added.error());
  co_return Recorded{std::move(*phone), *added};
}

}  // namespace tavolet::pair
