/*
 * Converts bytes to Base64 text and back for two alphabets that share one encoder and one decoder.
 * The public functions choose the alphabet and settle the padding; decode_standard strips and
 * checks it before decode_symbols sees the remaining symbols. Decoding looks each symbol up in a
 * table built at compile time, and a failure names the offending symbol by its byte value and
 * offset wherever one symbol is to blame.
 */
#include "core/util/base64.hpp"

#include <array>
#include <string>

namespace tavolet::base64 {
namespace {

constexpr std::string_view standard_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Has its top bit set, while real symbol values stop at 63, so OR-ing several lookups and testing
// 0x80 finds a bad one among them.
constexpr uint8_t invalid = 0xFF;

using DecodeTable = std::array<uint8_t, 256>;

constexpr DecodeTable make_table(std::string_view alphabet) {
  DecodeTable table{};
  table.fill(invalid);
  for (size_t i = 0; i < alphabet.size(); ++i) table[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return table;
}

constexpr DecodeTable standard_table = make_table(standard_alphabet);
constexpr DecodeTable url_table = make_table(url_alphabet);

// Packs three bytes into 24 bits and cuts them into four 6-bit indexes. A rest of one or two bytes
// gives two or three symbols: the single byte 0x41 becomes "QQ==" with padding and "QQ" without.
std::string encode(std::span<const uint8_t> in, std::string_view alphabet, bool pad) {
  const size_t full = in.size() / 3;
  const size_t rest = in.size() % 3;
  std::string out(full * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1), '\0');
  char* o = out.data();
  const char* a = alphabet.data();
  const uint8_t* p = in.data();
  for (size_t n = 0; n < full; ++n, p += 3, o += 4) {
    uint32_t v = uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
    o[0] = a[v >> 18];
    o[1] = a[(v >> 12) & 63];
    o[2] = a[(v >> 6) & 63];
    o[3] = a[v & 63];
  }
  if (rest != 0) {
    uint32_t v = uint32_t{p[0]} << 16 | (rest == 2 ? uint32_t{p[1]} << 8 : 0);
    o[0] = a[v >> 18];
    o[1] = a[(v >> 12) & 63];
    if (rest == 2) o[2] = a[(v >> 6) & 63];
    else if (pad) o[2] = '=';
    if (pad) o[3] = '=';
  }
  return out;
}

std::unexpected<Error> invalid_symbol(std::string_view text, size_t offset) {
  return fail("Invalid symbol " + std::to_string(static_cast<uint8_t>(text[offset])) + ", offset " +
              std::to_string(offset) + ".");
}

// The first symbol at or after `from` that the table refuses; the caller knows one exists.
std::unexpected<Error> first_invalid_symbol(std::string_view text, size_t from, const DecodeTable& table) {
  while (table[static_cast<uint8_t>(text[from])] != invalid) ++from;
  return invalid_symbol(text, from);
}

// Decodes `symbols` (padding already removed). Symbols are checked as they are decoded.
Result<std::vector<uint8_t>> decode_symbols(std::string_view text, size_t symbols, const DecodeTable& table) {
  size_t rest = symbols % 4;
  if (rest == 1) {
    // A lone symbol in the last group carries six bits: not even one byte.
    for (size_t k = 0; k < symbols; ++k)
      if (table[static_cast<uint8_t>(text[k])] == invalid) return invalid_symbol(text, k);
    // Reached only when every symbol is valid, so a foreign symbol is reported ahead of the bad
    // length.
    return fail("Invalid input length.");
  }
  std::vector<uint8_t> out;
  // Two left-over symbols give one byte and three give two: seven symbols make 3 + 2 = 5 bytes.
  out.resize(symbols / 4 * 3 + (rest == 0 ? 0 : rest - 1));
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  uint8_t* o = out.data();
  size_t full = symbols - rest;
  for (size_t i = 0; i < full; i += 4) {
    uint8_t a = table[in[i]], b = table[in[i + 1]], c = table[in[i + 2]], d = table[in[i + 3]];
    // The combined test only says that the group holds a bad symbol; the rescan from the group's
    // start finds which one.
    if ((a | b | c | d) & 0x80) return first_invalid_symbol(text, i, table);
    uint32_t v = uint32_t{a} << 18 | uint32_t{b} << 12 | uint32_t{c} << 6 | d;
    o[0] = static_cast<uint8_t>(v >> 16);
    o[1] = static_cast<uint8_t>(v >> 8);
    o[2] = static_cast<uint8_t>(v);
    o += 3;
  }
  if (rest == 0) return out;
  uint8_t a = table[in[full]], b = table[in[full + 1]];
  uint8_t c = rest == 3 ? table[in[full + 2]] : 0;
  if ((a | b | c) & 0x80) return first_invalid_symbol(text, full, table);
  size_t last = full + rest - 1;
  // Unused low bits of the last symbol: four after two symbols, two after three.
  uint8_t unused = rest == 2 ? (b & 0x0F) : (c & 0x03);
  // Without this check several texts would decode to the same bytes. "QQ==" gives 0x41, but in
  // "QR==" the R is 17, whose low four bits are 1, so it is refused as symbol 82 at offset 1.
  if (unused != 0)
    return fail("Invalid last symbol " + std::to_string(static_cast<uint8_t>(text[last])) + ", offset " +
                std::to_string(last) + ".");
  o[0] = static_cast<uint8_t>(a << 2 | b >> 4);
  if (rest == 3) o[1] = static_cast<uint8_t>(b << 4 | c >> 2);
  return out;
}

}  // namespace

std::string encode_standard(std::span<const uint8_t> bytes) { return encode(bytes, standard_alphabet, true); }

std::string encode_url(std::span<const uint8_t> bytes) { return encode(bytes, url_alphabet, false); }

Result<std::vector<uint8_t>> decode_standard(std::string_view text) {
  size_t symbols = text.size();
  while (symbols > 0 && text[symbols - 1] == '=') --symbols;
  size_t padding = text.size() - symbols;
  // Padding is required and canonical: exactly what completes the last group of four.
  size_t expected = symbols % 4 == 0 ? 0 : 4 - symbols % 4;
  // A lone last symbol is left to decode_symbols, which reports the length instead. "QQ=" has two
  // symbols and one '=' where two are expected, so it fails here; in "QQ=A" nothing trails, and
  // the '=' is refused later as a foreign symbol.
  if (symbols % 4 != 1 && padding != expected) {
    for (size_t k = 0; k < symbols; ++k)
      if (standard_table[static_cast<uint8_t>(text[k])] == invalid) return invalid_symbol(text, k);
    return fail("Invalid padding.");
  }
  return decode_symbols(text, symbols, standard_table);
}

Result<std::vector<uint8_t>> decode_url(std::string_view text) {
  // '=' is not in the table: any padding is refused as a foreign symbol.
  return decode_symbols(text, text.size(), url_table);
}

}  // namespace tavolet::base64
