#pragma once
// The fake phone's side of pairing, written from the protocol on its own (OpenSSL
// only, nothing of the desktop's code): the code it scans, the tag it advertises,
// the request it checks, and the reply it cuts into notified pieces.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <openssl/evp.h>

namespace fake_bluez {

using Bytes = std::vector<uint8_t>;

// The 16-byte secret of the first tavolet://pair? code in `text` (its s parameter),
// if there is a complete one.
std::optional<Bytes> scanned_secret(const std::string& text);

// What the phone advertises as Service Data: HMAC-SHA256(secret, "tavolet-pair-advert"), first 8 bytes.
Bytes advert_tag(const Bytes& secret);

// What is wrong with a pair request, or nothing when it is a well-formed one.
std::optional<std::string> pair_request_fault(const std::string& request);

// How the phone spoils its reply, for the refusal scenarios.
struct ReplyFaults {
  bool bad_mac = false;    // keyed with another secret
  bool bad_proof = false;  // signs another digest
};

class PairingPhone {
 public:
  // A self-signed certificate for `key` (the signing key), with that common name.
  PairingPhone(EVP_PKEY* key, const std::string& common_name, std::string device_id);
  ~PairingPhone();
  PairingPhone(const PairingPhone&) = delete;
  PairingPhone& operator=(const PairingPhone&) = delete;

  // The reply to `request`, the bytes exactly as written, for the code's secret.
  std::string reply(const std::string& request, const Bytes& secret, ReplyFaults faults = {}) const;
  static std::string declined(const std::string& text);
  const Bytes& certificate() const { return certificate_; }

 private:
  EVP_PKEY* key_;
  Bytes certificate_;
  std::string device_id_;
};

// The reply as notified values: a header of the piece's index and the number of
// pieces (16-bit big-endian each), then up to `piece_size` bytes of the reply.
std::vector<Bytes> cut_into_pieces(const std::string& reply, std::size_t piece_size);

}  // namespace fake_bluez
