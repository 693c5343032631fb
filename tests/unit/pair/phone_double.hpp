#pragma once
// The phone's side of a pairing, for driving the desktop's checks: a key with its
// self-signed certificate, a reply made from their parts (each of which a test can
// spoil), and the reply cut into notified pieces.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/pair/code.hpp"
#include "core/pair/request.hpp"

struct evp_pkey_st;

namespace tavolet::testing {

// Where the worked example's keys and certificate are kept.
std::filesystem::path example_dir();
std::string read_text(const std::filesystem::path& path);

class PhoneDouble {
 public:
  // A new key on `curve` ("P-256", "P-384", "P-521", "secp256k1", or "RSA-2048"),
  // certified by itself with the common name `cn`.
  static PhoneDouble make(const std::string& curve, const std::string& cn, const std::filesystem::path& scratch);
  // The worked example's phone key and certificate.
  static PhoneDouble example();

  const std::vector<uint8_t>& certificate() const { return certificate_; }
  // ECDSA over `digest` taken as given: DER, or r‖s when `raw`.
  std::vector<uint8_t> sign(std::span<const uint8_t> digest, bool raw = false) const;

 private:
  std::shared_ptr<evp_pkey_st> key_;
  std::vector<uint8_t> certificate_;
};

// The members of a reply as text: absent when empty optional. `raw_members` goes in
// verbatim after the others (for duplicates, members of other types, anything).
struct ReplyMembers {
  std::optional<std::string> certificate{}, device_id{}, error{}, mac{}, proof{};
  std::optional<std::string> type = "pair";
  std::string raw_members{};
};
std::string reply_text(const ReplyMembers& members);

// A reply that passes every check: the phone's certificate and `device_id`, the mac
// and the proof over T of the exchange's values.
ReplyMembers good_reply(const PhoneDouble& phone, const pair::Exchange& exchange, std::string_view device_id = "phone-1");
// mac and proof made right for any certificate bytes and device id, signed by `signer`.
ReplyMembers made_for(const pair::Exchange& exchange, std::span<const uint8_t> certificate, std::string_view device_id,
                      const PhoneDouble& signer);
// A declined reply with its mac under the exchange's secret and nonce.
ReplyMembers declined_reply(const pair::Exchange& exchange, std::string_view error);

std::vector<uint8_t> piece(uint16_t index, uint16_t count, std::string_view payload);
// `text` cut into `count` pieces of nearly equal size, in index order.
std::vector<std::vector<uint8_t>> cut(std::string_view text, uint16_t count);

// Whether `der_signature` is an ECDSA signature (DER only) of `digest` by the P-256 key
// of a JWK text {"crv":"P-256","kty":"EC","x":…,"y":…}, as a phone checks the desktop's.
bool verifies_with_jwk(const std::string& jwk, std::span<const uint8_t> digest, std::span<const uint8_t> der_signature);

std::vector<uint8_t> bytes_of(std::string_view text);
std::vector<uint8_t> from_hex(std::string_view hex);  // spaces allowed between bytes

}  // namespace tavolet::testing
