#pragma once
// The fake phone's side of pairing version 2, written from the protocol on its own
// (OpenSSL only, nothing of the desktop's code): the code it scans, the tag it
// advertises, the request it checks, the wait signal, the reply it cuts into notified
// pieces, and the check of the outcome the desktop writes back.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <openssl/evp.h>

namespace fake_bluez {

using Bytes = std::vector<uint8_t>;

// A pairing code as the phone reads it.
struct PairCode {
  Bytes secret;    // S, 16 bytes
  Bytes key_hash;  // k, 16 bytes
  std::string pc_name;  // n, percent-decoded
};

// The code in `text` (exactly: nothing trimmed), or why it is invalid: not a
// tavolet://pair? code (the scheme in any case), a part without "=" or empty, a name
// given twice, a malformed % escape in a value, v, s, k or n missing, v other than
// "2", s or k not exactly 22 canonical base64url characters, n not UTF-8.
std::variant<PairCode, std::string> read_pair_code(const std::string& text);

// What the phone advertises as Service Data: HMAC-SHA256(S, "tavolet-pair-advert"), first 8 bytes.
Bytes advert_tag(const Bytes& secret);

// A request that passed every check.
struct PairRequest {
  std::string desktop_key;  // the JWK text
  Bytes nonce;
  std::string pc_name;
};

// The request's values, or the first check it fails: at most 1,024 bytes; one compact
// JSON object with nothing before or after it; no member twice; desktopKey, mac, nonce,
// pcName and type strings (other members ignored); type "pair"; the first 16 bytes of
// SHA-256 of desktopKey equal to k; nonce 16 bytes of standard Base64; pcName equal to
// n; mac the request's HMAC (compared in constant time); desktopKey a P-256 JWK.
std::variant<PairRequest, std::string> check_pair_request(const std::string& request, const PairCode& code);

// Whether a write to the request characteristic is an outcome ("type" "paired" or
// "refused") rather than a request.
bool is_outcome(const std::string& written);

// How the phone spoils what it sends, for the refusal scenarios.
struct Faults {
  bool bad_wait_mac = false;      // the wait signal's mac keyed with another secret
  bool bad_reply_mac = false;     // the reply's mac keyed with another secret
  bool bad_proof = false;         // the proof signs another digest
  bool bad_declined_mac = false;  // the declined reply's mac keyed with another secret
};

// What the phone sent: the reply's text and, for a reply with a certificate, its T.
struct SentReply {
  std::string text;
  std::optional<Bytes> transcript;
};

class PairingPhone {
 public:
  // A self-signed certificate for `key` (the key that signs the proof), with that common name.
  PairingPhone(EVP_PKEY* key, const std::string& common_name, std::string device_id);
  ~PairingPhone();
  PairingPhone(const PairingPhone&) = delete;
  PairingPhone& operator=(const PairingPhone&) = delete;

  // FF FF 00 00, then HMAC(S, "tavolet-pair-v2 wait" ‖ L(nonce)).
  static Bytes wait_signal(const PairCode& code, const PairRequest& request, const Faults& faults);
  // The reply with the certificate, deviceId, mac and proof over T of the request's values.
  SentReply reply(const PairCode& code, const PairRequest& request, const Faults& faults) const;
  static SentReply declined(const PairCode& code, const PairRequest& request, const std::string& text,
                            const Faults& faults);

  // The desktop's outcome judged against what the phone sent: "paired ok" (mac and the
  // desktop key's proof verify), "refused ok: <error>" (mac verifies), or "bad: <why>".
  static std::string check_outcome(const std::string& outcome, const PairCode& code, const PairRequest& request,
                                   const SentReply& sent);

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
