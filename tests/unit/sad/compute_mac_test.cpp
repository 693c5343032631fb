/*
 * Checks that compute_mac yields HMAC-SHA-256 over the 32 nonce bytes, the identifier and the
 * expiry as eight big-endian bytes, joined without separators. Published vectors are cut into
 * those three fields and fed through it; hand-built messages go to OpenSSL's HMAC for comparison.
 * The last two tests look at how long keys are reduced and at whether a change in any input
 * reaches the tag. Managers are built on the spot from a key, so the tests share no state.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <array>
#include <string>
#include <vector>

#include "core/sad/sad_manager.hpp"

namespace tavolet {
namespace {

using Bytes = std::vector<uint8_t>;
using Tag = std::array<uint8_t, 32>;

Bytes repeat(uint8_t value, size_t count) { return Bytes(count, value); }
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Tag from_hex(std::string_view hex) {
  Tag tag{};
  // Two hex digits make one byte: a text starting "77" puts 0x77 in tag[0]. The text must hold 64
  // digits, as stoi throws on an empty piece.
  for (size_t i = 0; i < tag.size(); ++i) tag[i] = static_cast<uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return tag;
}

// Computes the MAC over `message` by reading it as nonce (32 bytes) || device_id || expiry (8 bytes).
Tag mac_of_message(const Bytes& key, const Bytes& message) {
  std::array<uint8_t, 32> nonce{};
  // The message must have at least 40 bytes, since neither this copy nor the iterator arithmetic
  // below checks bounds. A 50-byte message leaves 10 bytes for the identifier.
  std::copy_n(message.begin(), 32, nonce.begin());
  std::string device_id(message.begin() + 32, message.end() - 8);
  uint64_t expiry = 0;
  // The shift binds tighter than the bitwise or, so each step moves the earlier bytes up and puts
  // the next one lowest. The first of the eight bytes ends as the most significant, and
  // compute_mac has to write them out in that order for the tag to match.
  for (auto it = message.end() - 8; it != message.end(); ++it) expiry = expiry << 8 | *it;
  return SadManager(key).compute_mac(nonce, device_id, expiry);
}

Tag reference_hmac(const Bytes& key, const Bytes& message) {
  Tag tag{};
  unsigned length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), tag.data(), &length);
  // The digest fills the tag exactly. As length starts at 0, a call that never set it is reported
  // here and not only as a differing tag.
  EXPECT_EQ(length, 32u);
  return tag;
}

// RFC 4231 cases whose message is long enough (at least 40 bytes) to be spelled
// as nonce, identifier and expiry.
TEST(ComputeMac, MatchesRfc4231Vectors) {
  Bytes key4;
  for (uint8_t b = 1; b <= 25; ++b) key4.push_back(b);
  struct Case {
    const char* name;
    Bytes key;
    Bytes message;
    const char* tag;
  };
  // The 54 bytes of test case 6 split into the nonce "Test Using Larger Than Block-Siz", the
  // identifier "e Key - Hash K" and the expiry bytes "ey First". Its 131-byte key is longer than
  // the 64-byte block of SHA-256, so it also covers the path where the key is hashed first.
  const Case cases[] = {
      {"test case 3", repeat(0xaa, 20), repeat(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"test case 4", key4, repeat(0xcd, 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"test case 6 (131-byte key)", repeat(0xaa, 131),
       text_bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"test case 7 (131-byte key, long data)", repeat(0xaa, 131),
       text_bytes("This is a test using a larger than block-size key and a larger than block-size data. "
                  "The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) EXPECT_EQ(mac_of_message(c.key, c.message), from_hex(c.tag)) << c.name;
}

TEST(ComputeMac, HashesNonceIdentifierAndBigEndianExpiryWithoutSeparators) {
  std::array<uint8_t, 32> nonce{};
  // The bytes run from 0xA0 to 0xBF without a repeat, so a nonce hashed in another order would
  // give another tag.
  for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<uint8_t>(0xA0 + i);
  Bytes nonce_bytes(nonce.begin(), nonce.end());
  auto message = [&](std::string_view id, std::initializer_list<uint8_t> expiry) {
    Bytes m = nonce_bytes;
    m.insert(m.end(), id.begin(), id.end());
    m.insert(m.end(), expiry);
    return m;
  };
  struct Case {
    Bytes key;
    std::string id;
    uint64_t expiry;
    Bytes message;
  };
  // The keys cover 0, 32, 64 and 65 bytes: empty, shorter than a block, exactly one block and one
  // byte over. The identifier with a zero byte needs its explicit length of 3, as a plain C string
  // would end after "a". 1700000120 is 0x6553f178, hence the four low bytes 65 53 f1 78.
  const Case cases[] = {
      // An empty identifier: a 40-byte message; 120 is written as 00 .. 00 78.
      {repeat(7, 32), "", 120, message("", {0, 0, 0, 0, 0, 0, 0, 0x78})},
      {repeat(7, 32), "phone-1", 120, message("phone-1", {0, 0, 0, 0, 0, 0, 0, 0x78})},
      {repeat(7, 32), "t\xc3\xa9l\xc3\xa9phone", 0x0102030405060708,
       message("t\xc3\xa9l\xc3\xa9phone", {1, 2, 3, 4, 5, 6, 7, 8})},
      {repeat(7, 32), std::string("a\0b", 3), UINT64_MAX, message(std::string_view("a\0b", 3), {255, 255, 255, 255, 255, 255, 255, 255})},
      {{}, "phone-1", 0, message("phone-1", {0, 0, 0, 0, 0, 0, 0, 0})},
      {repeat(0x5c, 64), "phone-1", 1700000120, message("phone-1", {0, 0, 0, 0, 0x65, 0x53, 0xf1, 0x78})},
      {repeat(0x36, 65), "phone-1", 1700000120, message("phone-1", {0, 0, 0, 0, 0x65, 0x53, 0xf1, 0x78})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SadManager(c.key).compute_mac(nonce, c.id, c.expiry), reference_hmac(c.key, c.message))
        << "key " << c.key.size() << " bytes, id '" << c.id << "', expiry " << c.expiry;
  }
  EXPECT_EQ(cases[0].message.size(), 40u);
}

// HMAC replaces a key longer than 64 bytes by its SHA-256 digest. A manager given the digest must
// therefore agree with one given the 65- or 200-byte key, and must differ for 64 bytes, which are
// used as they are.
TEST(ComputeMac, HashesKeysLongerThanTheBlockOnly) {
  std::array<uint8_t, 32> nonce{};
  for (size_t length : {64u, 65u, 200u}) {
    Bytes key(length);
    // The cast keeps the low eight bits: i = 37 gives 262, stored as 6.
    for (size_t i = 0; i < length; ++i) key[i] = static_cast<uint8_t>(i * 7 + 3);
    Bytes hashed(32);
    SHA256(key.data(), key.size(), hashed.data());
    bool same = SadManager(key).compute_mac(nonce, "phone-1", 120) == SadManager(hashed).compute_mac(nonce, "phone-1", 120);
    EXPECT_EQ(same, length > 64) << length << "-byte key";
  }
}

TEST(ComputeMac, AnySingleByteChangeChangesTheTag) {
  Bytes key = repeat(0x42, 32);
  std::array<uint8_t, 32> nonce{};
  const std::string id = "phone-1";
  const Tag base = SadManager(key).compute_mac(nonce, id, 1000);
  // Equal input has to give an equal tag first; otherwise the inequalities below would prove
  // nothing.
  EXPECT_EQ(SadManager(key).compute_mac(nonce, id, 1000), base);

  Bytes other_key = key;
  other_key[31] ^= 1;
  EXPECT_NE(SadManager(other_key).compute_mac(nonce, id, 1000), base);
  auto other_nonce = nonce;
  other_nonce[0] ^= 1;
  EXPECT_NE(SadManager(key).compute_mac(other_nonce, id, 1000), base);
  EXPECT_NE(SadManager(key).compute_mac(nonce, "phone-2", 1000), base);
  // Adding 2 to the power 56 changes only the highest of the eight expiry bytes, from 0 to 1, so a
  // MAC over a shortened expiry would be caught.
  EXPECT_NE(SadManager(key).compute_mac(nonce, id, 1000 + (uint64_t{1} << 56)), base);
}

}  // namespace
}  // namespace tavolet
