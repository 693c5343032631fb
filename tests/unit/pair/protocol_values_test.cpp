// The protocol's values against vectors worked out on their own (Python's hashlib and
// hmac): the request and its mac, the wait signal, T and every mac and digest; then
// why T is over values, and which notifications are a wait signal.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/pair/macs.hpp"
#include "core/pair/reply_check.hpp"
#include "core/pair/request.hpp"
#include "core/pair/wait_signal.hpp"
#include "core/util/base64.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/unit/pair/phone_double.hpp"

namespace tavolet::pair {
namespace {

using testing::from_hex;

// Computes the pairing values from one fixed set of inputs and compares them with known bytes,
// then varies the inputs to see what changes. The constants below feed the hex vectors, the
// expected JSON request and the wait signal cases alike, so altering a single character of one
// means working the dependent vectors out again. transcript() and exchange() build T and a
// complete exchange from them. Later tests pass that exchange to judge_reply and read_wait_signal,
// where a mac computed for other values has to be turned down.
const Secret secret{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
// Sixteen equal bytes are easy to spot in the request text, where they read paWlpaWl… and end in
// two padding characters.
const Nonce nonce{0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5};
// The letters x and y stand where coordinates would be: these tests use the key as text and need
// no point on the curve.
const std::string jwk = R"({"crv":"P-256","kty":"EC","x":"x","y":"y"})";
// The ë takes two bytes in UTF-8, so the name has 8 characters but 9 bytes, and a length counted
// in characters would miss the vectors.
const std::string pc_name = "Zoë's PC";
const std::string device_id = "phone-1";
const std::string certificate = "certificate DER";
const std::string declined_text = "Not now";
const std::string refusal = "The phone's proof of its key does not verify";

// The span borrows the text's storage, so the string behind it has to outlive the call that reads
// it.
std::span<const uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A failed digest records a failure and comes back as an empty vector, which cannot equal a
// 32-byte vector either. EXPECT is used because ASSERT cannot return from a function that gives
// back a value.
std::vector<uint8_t> vector_of(const Result<Digest>& digest) {
  EXPECT_TRUE(digest);
  return digest ? std::vector<uint8_t>(digest->begin(), digest->end()) : std::vector<uint8_t>{};
}

Digest transcript() { return *transcript_digest(jwk, nonce, pc_name, device_id, bytes(certificate)); }

// The nonce is fixed here, unlike in new_exchange, so that macs computed from the constants fit
// this exchange.
Exchange exchange() { return Exchange{*pair_request(secret, jwk, nonce, pc_name), secret, nonce, pc_name, jwk}; }

TEST(ProtocolValues, EachMacAndDigestMatchesItsVector) {
  // The reply mac, proof digest, refused mac, paired mac and desktop proof digest all take this T.
  // If they fail together with the T row, look at T first; the request, wait and declined macs do
  // not depend on it.
  const Digest t = transcript();
  struct Case {
    const char* what;
    Result<Digest> value;
    const char* hex;
  };
  const Case cases[] = {
      {"request mac", request_mac(secret, jwk, nonce, pc_name),
       "8a41e41170c8750a6c2a54d123848a76fbdbdce6ab46d77b248131f5e91d9577"},
      {"wait mac", wait_mac(secret, nonce), "558951b39c3d0202f3e009b50ab47b616f963ef46555d5ebf8057de5e36b12a0"},
      {"T", transcript_digest(jwk, nonce, pc_name, device_id, bytes(certificate)),
       "910bd36cd36abf07c14b0978a803fdf69e0738257a05a4f661d59a0c5c400e63"},
      {"reply mac", reply_mac(secret, t), "b6bf789ba7ad69d3432b938f617143c95eac3bb06ebbf885bbd9d7b9dcae2516"},
      {"proof digest", proof_digest(t), "b024ca1e494aaa88283833bbec6f751eee5a70da1859a994d0b0011420163bae"},
      {"declined mac", declined_mac(secret, nonce, declined_text),
       "3e03bffac215efc6aa2e306bf6e1148a160cb8d7da2729c812b7c3e2d55019d3"},
      {"refused mac", refused_mac(secret, t, refusal), "04c078406d44a26bcb6ce3f7fb7c9345bccfa20a34f69c852a3fadcf03ecb679"},
      {"paired mac", paired_mac(secret, t), "c2e9045f68808754753ee6a90ba2719a219ed21fbdf6810897c33c1fd9c2bb13"},
      {"desktop proof digest", desktop_proof_digest(t),
       "01e9ecc999bc1f87102ee0427e2393fc5ae903c4f5e358b723def8218e5bbdf7"},
  };
  for (const auto& c : cases) EXPECT_EQ(vector_of(c.value), from_hex(c.hex)) << c.what;
}

TEST(ProtocolValues, TheRequestCarriesItsMacAmongItsMembersInOrder) {
  auto request = pair_request(secret, jwk, nonce, pc_name);
  ASSERT_TRUE(request) << request.error().message;
  // The key travels as a string inside the JSON, hence its escaped quotes, while ë stays as it is.
  // The mac is the Base64 of the request mac vector above: its first bytes 8a 41 e4 become ikHk.
  EXPECT_EQ(*request,
            R"({"desktopKey":"{\"crv\":\"P-256\",\"kty\":\"EC\",\"x\":\"x\",\"y\":\"y\"}",)"
            R"("mac":"ikHkEXDIdQpsKlTRI4SKdvvb3OarRtd7JIEx9ekdlXc=","nonce":"paWlpaWlpaWlpaWlpaWlpQ==",)"
            R"("pcName":"Zoë's PC","type":"pair"})");
}

TEST(ProtocolValues, AFreshExchangeHasItsOwnNonceAndARequestMadeOfIt) {
  const PairingCode code{secret, {}, ""};
  auto first = new_exchange(code, jwk, pc_name);
  auto second = new_exchange(code, jwk, pc_name);
  ASSERT_TRUE(first && second);
  // The macs cover the nonce, so a repeated one would let an answer to the first exchange fit the
  // second.
  EXPECT_NE(first->nonce, second->nonce);
  for (const Exchange* e : {&*first, &*second}) {
    // The nonce differs between runs, so the expected request is rebuilt from the one the exchange
    // reports.
    EXPECT_EQ(e->request, *pair_request(secret, jwk, e->nonce, pc_name));
    EXPECT_EQ(e->secret, secret);
    EXPECT_EQ(e->jwk, jwk);
    EXPECT_EQ(e->pc_name, pc_name);
  }
}

// Each value framed by its length: no two splits of the same bytes give the same T.
TEST(Transcript, FramesEachValueSoNoBoundaryCanMove) {
  struct Values {
    std::string jwk, pc_name, device_id, certificate;
  };
  const Values base{jwk, pc_name, device_id, certificate};
  // The first four rows keep the joined bytes the same and move a boundary: "phone-1" +
  // "certificate DER" becomes "phone-" + "1certificate DER". The last two add a zero byte to the
  // end of a value, which must count as part of it.
  const Values shifted[] = {
      {jwk, pc_name, "phone-", "1" + certificate},
      {jwk, pc_name, device_id + "c", "ertificate DER"},
      {jwk, pc_name + "p", "hone-1", certificate},
      {jwk + "Z", "oë's PC", device_id, certificate},
      {jwk, pc_name, device_id + '\0', certificate},
      {jwk, pc_name, device_id, certificate + '\0'},
  };
  const auto t = [](const Values& v) { return *transcript_digest(v.jwk, nonce, v.pc_name, v.device_id, bytes(v.certificate)); };
  for (const auto& values : shifted) EXPECT_NE(t(values), t(base)) << values.device_id << " / " << values.certificate;
  Nonce other = nonce;
  // One bit of the last byte changes, a5 to a4, showing that T covers the nonce to its end.
  other[15] ^= 1;
  EXPECT_NE(*transcript_digest(jwk, other, pc_name, device_id, bytes(certificate)), t(base));
}

// A relay in the middle appends 0x00 ‖ its deviceId ‖ 0x00 ‖ … to the desktop's
// request. A phone that reads the request's values makes T of those values, which the
// appended bytes do not change; the relay cannot make the phone's mac and proof carry
// its own deviceId and certificate, however it splices them.
TEST(Transcript, BytesAppendedToTheRequestByARelayNeverChangeIt) {
  testing::TempHome scratch;
  const auto phone = testing::PhoneDouble::example();
  const auto relay = testing::PhoneDouble::make("P-256", "Relay", scratch.path());
  const Exchange sent = exchange();

  // The phone answers the relayed request: the values it read are the desktop's.
  const auto honest = testing::good_reply(phone, sent, "phone-1");
  // Judged first, so that the rejections below can be put down to the swapped identity and not to
  // a bad mac or proof.
  auto verdict = judge_reply(sent, testing::reply_text(honest));
  ASSERT_TRUE(verdict && std::holds_alternative<Accepted>(*verdict));
  EXPECT_EQ(std::get<Accepted>(*verdict).phone.certificate_der, phone.certificate());

  // The relay keeps the phone's mac and proof and puts in its own identity, or its
  // certificate with the phone's deviceId and certificate spliced in after it.
  std::vector<uint8_t> spliced = relay.certificate();
  // Were T just its values joined by zero bytes, this tail would end the same way as the phone's
  // own input: its deviceId, a zero, its certificate.
  spliced.push_back(0);
  spliced.insert(spliced.end(), {'p', 'h', 'o', 'n', 'e', '-', '1', 0});
  spliced.insert(spliced.end(), phone.certificate().begin(), phone.certificate().end());
  for (const auto& [id, der] : {std::pair{std::string("relay-1"), relay.certificate()},
                                std::pair{std::string("relay-1"), spliced},
                                std::pair{std::string("phone-1"), relay.certificate()}}) {
    auto forwarded = honest;
    forwarded.device_id = id;
    forwarded.certificate = base64::encode_standard(der);
    auto judged = judge_reply(sent, testing::reply_text(forwarded));
    // The result is an error and not a Refused verdict, because the mac already fails over the T
    // of the changed values.
    ASSERT_FALSE(judged) << id;
    EXPECT_EQ(judged.error().message, "The phone's reply was not made for this code");
  }
}

TEST(WaitSignal, OnlyTheHeaderAndThisExchangesMacMakeOne) {
  const Exchange e = exchange();
  const std::vector<uint8_t> header{0xFF, 0xFF, 0x00, 0x00};
  // Joins a header and a mac into 36 bytes. A negative extra cuts bytes off the end and a positive
  // one appends zeros, so -1 gives 35 bytes and 1 gives 37.
  const auto signal = [&](std::vector<uint8_t> head, const Result<Digest>& mac, int extra = 0) {
    std::vector<uint8_t> out = std::move(head);
    out.insert(out.end(), mac->begin(), mac->end());
    if (extra < 0) out.resize(out.size() - static_cast<std::size_t>(-extra));
    for (int i = 0; i < extra; ++i) out.push_back(0);
    return out;
  };
  const auto good = wait_mac(secret, nonce);
  Digest flipped = *good;
  flipped[31] ^= 0x01;
  Nonce other_nonce = nonce;
  other_nonce[0] = 0;
  const Secret other_secret{1};
  struct Case {
    const char* what;
    std::vector<uint8_t> notification;
    WaitSignal expected;
  };
  // The first four bytes decide between the two failures. With FF FF 00 00 in front, whatever
  // follows is valid or forged, even when nothing follows; any other start, or fewer than four
  // bytes, is not_one and is left to be read as a piece of a reply.
  const Case cases[] = {
      {"the header and the mac", signal(header, good), WaitSignal::valid},
      {"the mac with one bit changed", signal(header, flipped), WaitSignal::forged},
      {"the mac over another nonce", signal(header, wait_mac(secret, other_nonce)), WaitSignal::forged},
      {"the mac under another secret", signal(header, wait_mac(other_secret, nonce)), WaitSignal::forged},
      {"the request's mac", signal(header, request_mac(secret, jwk, nonce, pc_name)), WaitSignal::forged},
      {"one byte short", signal(header, good, -1), WaitSignal::forged},
      {"one byte more", signal(header, good, 1), WaitSignal::forged},
      {"the header alone", header, WaitSignal::forged},
      {"a reply piece", testing::piece(0, 1, "{\"type\":\"pair\"}"), WaitSignal::not_one},
      {"the last of 65,536 pieces", signal({0xFF, 0xFF, 0xFF, 0xFF}, good), WaitSignal::not_one},
      {"a count of one", signal({0xFF, 0xFF, 0x00, 0x01}, good), WaitSignal::not_one},
      {"another index", signal({0xFF, 0xFE, 0x00, 0x00}, good), WaitSignal::not_one},
      {"three bytes", {0xFF, 0xFF, 0x00}, WaitSignal::not_one},
      {"nothing", {}, WaitSignal::not_one},
  };
  for (const auto& c : cases) EXPECT_EQ(read_wait_signal(e, c.notification), c.expected) << c.what;
}

}  // namespace
}  // namespace tavolet::pair
