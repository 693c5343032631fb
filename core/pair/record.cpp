/*
 * Takes a phone's reply through judging to a stored device entry. A declined or refused verdict
 * becomes an error before the device file is touched.
 */
#include "core/pair/record.hpp"

#include <variant>

namespace tavolet::pair {

PairedDevice make_record(const PairedPhone& phone, std::string_view pc_name, std::string_view jwk, int64_t paired_at) {
  return PairedDevice{phone.device_id, std::string(pc_name), std::string(jwk), phone.certificate_der, paired_at,
                      std::nullopt};
}

Result<Recorded> record_reply(const Exchange& exchange, std::string_view reply,
                              const std::filesystem::path& devices_file, int64_t now) {
  auto verdict = judge_reply(exchange, reply);
  if (!verdict) return std::unexpected(verdict.error());
  if (const auto* declined = std::get_if<Declined>(&*verdict)) return fail("The phone declined: " + declined->text);
  if (const auto* refused = std::get_if<Refused>(&*verdict)) return fail(refused->message);
  // std::get throws on another alternative, so the two verdicts above must be dealt with first.
  auto& phone = std::get<Accepted>(*verdict).phone;
  auto added = add_to_device_file(devices_file, make_record(phone, exchange.pc_name, exchange.jwk, now));
  if (!added) return std::unexpected(added.error());
  // The phone can be moved from now, since make_record took copies of its id and certificate.
  return Recorded{std::move(phone), *added};
}

}  // namespace tavolet::pair
