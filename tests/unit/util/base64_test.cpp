/*
 * Tests two Base64 codecs: the standard alphabet with required padding, and the URL-safe alphabet
 * without it. Tables of accepted text are decoded, compared with the expected bytes and encoded
 * back, while tables of refused text check the exact error message. A last test compares both
 * encoders with OpenSSL and decodes the results again.
 */
#include "core/util/base64.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

namespace tavolet::base64 {
namespace {

// A char such as 0xfb may be negative; the conversion to uint8_t gives back 251.
std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// The views refer to string literals, which outlive the test. A value with a zero byte inside
// needs an explicit length, or the view would stop at the zero.
struct Accept {
  std::string_view text;
  std::string_view bytes;
};

struct Reject {
  std::string_view text;
  std::string_view message;
};

TEST(Base64Standard, DecodesCanonicalPaddedText) {
  // The last symbol before the padding has unused bits, which are zero in canonical text: Z is 25
  // and g is 32, so Zg== gives 011001 100000, where the first 8 bits are 0x66, the letter f, and
  // the other four are zero.
  const Accept cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"},
      {"+/+/", "\xfb\xff\xbf"},
      {"AAAA", std::string_view("\0\0\0", 3)},
  };
  for (const auto& c : cases) {
    auto decoded = decode_standard(c.text);
    ASSERT_TRUE(decoded) << c.text << ": " << decoded.error().message;
    EXPECT_EQ(*decoded, bytes_of(c.bytes)) << c.text;
    EXPECT_EQ(encode_standard(bytes_of(c.bytes)), c.text);
  }
}

TEST(Base64Standard, RefusesMissingMisplacedOrNonCanonicalInput) {
  // Symbols are named by their unsigned byte value (0x80 is 128) and offsets count from zero. In
  // Zh== the h is 33, binary 100001, whose low four bits are unused but not zero; in Zm9= the 9 is
  // 61, binary 111101, with the same fault in its low two bits. A single symbol left over, as in
  // Z===, carries 6 bits and cannot make a byte, so the length is reported rather than the
  // padding.
  const Reject cases[] = {
      {"Zg", "Invalid padding."},
      {"Zg=", "Invalid padding."},
      {"Zg===", "Invalid padding."},
      {"Zm9v=", "Invalid padding."},
      {"Zm8", "Invalid padding."},
      {"=", "Invalid padding."},
      {"====", "Invalid padding."},
      {"Z", "Invalid input length."},
      {"Z===", "Invalid input length."},
      {"Zm9vY===", "Invalid input length."},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},
      {"Zm-v", "Invalid symbol 45, offset 2."},
      {"Zm_v", "Invalid symbol 95, offset 2."},
      {" Zg=", "Invalid symbol 32, offset 0."},
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zm9vYmFy\r\n", "Invalid symbol 13, offset 8."},
      {"Zg\x80=", "Invalid symbol 128, offset 2."},
      {std::string_view("Zm\0v", 4), "Invalid symbol 0, offset 2."},
  };
  for (const auto& c : cases) {
    auto decoded = decode_standard(c.text);
    ASSERT_FALSE(decoded) << "accepted: " << c.text;
    EXPECT_EQ(decoded.error().message, c.message) << c.text;
  }
}

TEST(Base64Url, DecodesUnpaddedText) {
  // The symbols - and _ are 62 and 63, so -_-_ is 111110 111111 111110 111111, which regroups into
  // the bytes fb ff bf.
  const Accept cases[] = {
      {"", ""},          {"Zg", "f"},           {"Zm8", "fo"},          {"Zm9v", "foo"},
      {"Zm9vYg", "foob"}, {"Zm9vYmE", "fooba"}, {"Zm9vYmFy", "foobar"}, {"-_-_", "\xfb\xff\xbf"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_url(c.text);
    ASSERT_TRUE(decoded) << c.text << ": " << decoded.error().message;
    EXPECT_EQ(*decoded, bytes_of(c.bytes)) << c.text;
    EXPECT_EQ(encode_url(bytes_of(c.bytes)), c.text);
  }
}

TEST(Base64Url, RefusesPaddingForeignSymbolsAndNonCanonicalInput) {
  // The equals sign, 61, is just a foreign symbol here. A foreign symbol is reported ahead of a
  // bad length: Zm9v= and Zm9vY both have 5 characters, but the first is refused for its symbol
  // and the second for its length.
  const Reject cases[] = {
      {"Zg==", "Invalid symbol 61, offset 2."},
      {"Zm8=", "Invalid symbol 61, offset 3."},
      {"Zm9v=", "Invalid symbol 61, offset 4."},
      {"=", "Invalid symbol 61, offset 0."},
      {"+/+/", "Invalid symbol 43, offset 0."},
      {"-_/_", "Invalid symbol 47, offset 2."},
      {"Zm9v Zg", "Invalid symbol 32, offset 4."},
      {"Zm9vYmFy\n", "Invalid symbol 10, offset 8."},
      {"Z", "Invalid input length."},
      {"Zm9vY", "Invalid input length."},
      {"Zh", "Invalid last symbol 104, offset 1."},
      {"Zm9", "Invalid last symbol 57, offset 2."},
      {"Zm9vYmF", "Invalid last symbol 70, offset 6."},
  };
  for (const auto& c : cases) {
    auto decoded = decode_url(c.text);
    ASSERT_FALSE(decoded) << "accepted: " << c.text;
    EXPECT_EQ(decoded.error().message, c.message) << c.text;
  }
}

// OpenSSL's encoder is an independent reference for the standard alphabet; the
// URL-safe form is the same text with "+/" mapped to "-_" and the padding dropped.
TEST(Base64, AgreesWithOpenSslOnEveryLengthAndByteValue) {
  // The fixed seed gives the same data on another run, so a failure can be repeated. Lengths 0 to
  // 200 cover the three remainders modulo 3, and with them no padding, one equals sign and two.
  std::mt19937 rng(42);
  for (size_t length = 0; length <= 200; ++length) {
    std::vector<uint8_t> data(length);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    // i + 56 runs from 56 to 255 here; the lower values are left to the random data of the shorter
    // lengths.
    if (length == 200)
      for (size_t i = 0; i < 200; ++i) data[i] = static_cast<uint8_t>(i + 56);  // every byte value overall

    // Four characters for a started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock appends: length 4 gives 2 * 4 + 1 = 9. The returned count leaves out the
    // NUL, so the resize below cuts it off.
    std::string reference((length + 2) / 3 * 4 + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(reference.data()), data.data(),
                                  static_cast<int>(length));
    reference.resize(static_cast<size_t>(written));
    EXPECT_EQ(encode_standard(data), reference);

    std::string url = reference;
    for (char& ch : url) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
    while (!url.empty() && url.back() == '=') url.pop_back();
    EXPECT_EQ(encode_url(data), url);

    auto standard = decode_standard(reference);
    ASSERT_TRUE(standard) << standard.error().message;
    EXPECT_EQ(*standard, data);
    auto unpadded = decode_url(url);
    ASSERT_TRUE(unpadded) << unpadded.error().message;
    EXPECT_EQ(*unpadded, data);
  }
}

}  // namespace
}  // namespace tavolet::base64
