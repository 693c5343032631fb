/*
 * Plays the phone's side of pairing and judges what the desktop sends. The scanned text becomes a
 * PairCode, against which check_pair_request tests the desktop's request; PairingPhone then
 * answers with a wait signal, a reply or a declined message, and cut_into_pieces splits a reply
 * for sending. SentReply carries the transcript hash of a real reply, which check_outcome needs to
 * verify the desktop's last message. The MACs are keyed with the code's secret and each message
 * kind has its own label, so a MAC made for one kind does not pass for another. The parsers are
 * strict about form, and their failures come back as text saying why.
 */
#include "pairing_phone.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include "signer.hpp"

namespace fake_bluez {
namespace {

Bytes bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

Bytes sha256(const Bytes& data) {
  Bytes digest(32);
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  return digest;
}

Bytes hmac_sha256(const Bytes& key, const Bytes& data) {
  Bytes mac(32);
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), mac.data(), &length))
    throw std::runtime_error("HMAC failed");
  return mac;
}

// A label, then values: fixed ones as they are, variable ones as L(x) (4-byte big-endian length, then x).
struct Labelled {
  Bytes bytes;
  explicit Labelled(const std::string& label) : bytes(bytes_of(label)) {}
  // For values whose length is fixed, such as a 32-byte transcript; two variable values joined
  // this way could be divided differently and still give the same bytes.
  Labelled& raw(const Bytes& value) {
    bytes.insert(bytes.end(), value.begin(), value.end());
    return *this;
  }
  // The length in front makes the division unambiguous: "ab" then "c" gives 00000002 ab 00000001
  // c, which differs from "a" then "bc". A value of 300 bytes gets the prefix 00 00 01 2c.
  Labelled& framed(const Bytes& value) {
    const auto n = static_cast<uint32_t>(value.size());
    bytes.insert(bytes.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                               static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    return raw(value);
  }
  Labelled& framed(const std::string& value) { return framed(bytes_of(value)); }
};

// The length stays the same, so a receiver fails at the comparison or signature check and not at
// the format. Empty input throws from at().
Bytes with_bit_flipped(Bytes bytes) {
  bytes.at(0) ^= 0x01;
  return bytes;
}

bool same_bytes(const Bytes& a, const Bytes& b) {
  // The sizes must be compared first, because CRYPTO_memcmp reads a.size() bytes from both. Its
  // running time does not depend on where they differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool utf8_valid(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length. 0xc0 and 0xc1 could only start overlong two-byte
    // forms, and 0xf5 and above would exceed U+10FFFF, so they give 0 like a stray continuation
    // byte.
    std::size_t n = lead < 0x80 ? 1 : lead >= 0xc2 && lead < 0xe0 ? 2 : lead >= 0xe0 && lead < 0xf0 ? 3
                                  : lead >= 0xf0 && lead < 0xf5 ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    // Keeps the payload bits of the lead byte: the mask is 0x1f for two bytes, 0x0f for three and
    // 0x07 for four. For c3 a9 that leaves 3, and 3 << 6 | 0x29 is 0xe9.
    uint32_t code = n == 1 ? lead : lead & (0xff >> (n + 1));
    for (std::size_t k = 1; k < n; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      code = code << 6 | (next & 0x3f);
    }
    // Refuses what the lead byte alone cannot rule out: e0 80 80 is an overlong 0, ed a0 80 is the
    // surrogate 0xd800, and f4 90 80 80 is 0x110000.
    if ((n == 3 && (code < 0x800 || (code >= 0xd800 && code < 0xe000))) || (n == 4 && (code < 0x10000 || code > 0x10ffff)))
      return false;
    i += n;
  }
  return true;
}

// 22 characters of base64url without padding, the 4 unused bits zero: 16 bytes.
std::optional<Bytes> canonical_base64url_16(std::string text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  if (text.size() != 22 || text.find_first_not_of(alphabet) != std::string::npos) return std::nullopt;
  // 22 characters carry 132 bits for 128 bits of data, so the low four bits of the last one must
  // be zero. Only the values 0, 16, 32 and 48 qualify, which are A, Q, g and w.
  if (std::string("AQgw").find(text.back()) == std::string::npos) return std::nullopt;
  // The decoder takes the standard alphabet, so the two differing characters are translated, and
  // "==" fills the text up to 24 characters.
  for (auto& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  return base64_standard_decode(text + "==");
}

// Standard Base64 that re-encodes to the same text.
std::optional<Bytes> canonical_base64(const std::string& text) {
  auto bytes = base64_standard_decode(text);
  // Several texts can stand for the same bytes when unused bits are set: "QR==" would re-encode as
  // "QQ==" and is therefore refused.
  if (!bytes || base64_standard(*bytes) != text) return std::nullopt;
  return bytes;
}

// Expects a code point up to 0x10ffff that is no surrogate, which json_string ensures. 0x20ac, for
// example, takes the three-byte branch and becomes e2 82 ac.
void append_utf8(std::string& out, unsigned long code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xc0 | code >> 6));
    out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | code >> 12));
    out.push_back(static_cast<char>(0x80 | (code >> 6 & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | code >> 18));
    out.push_back(static_cast<char>(0x80 | (code >> 12 & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (code >> 6 & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
  }
}

// A JSON string starting at text[at] (the opening quote); `at` ends past the closing one.
std::optional<std::string> json_string(const std::string& text, std::size_t& at) {
  // On failure `at` may be left in the middle of the string, so callers must give up and not go on
  // parsing from there.
  if (at >= text.size() || text[at] != '"') return std::nullopt;
  std::string out;
  // Reads four hexadecimal digits without moving `at`; the caller advances once it has accepted
  // them.
  auto hex4 = [&](std::size_t from) -> std::optional<unsigned long> {
    if (from + 4 > text.size()) return std::nullopt;
    unsigned long value = 0;
    for (std::size_t i = from; i < from + 4; ++i) {
      char c = text[i];
      int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned long>(digit);
    }
    return value;
  };
  for (++at; at < text.size(); ++at) {
    unsigned char c = static_cast<unsigned char>(text[at]);
    if (c == '"') {
      ++at;
      return out;
    }
    // JSON requires control characters to be escaped. Bytes from 0x80 up are copied as they stand.
    if (c < 0x20) return std::nullopt;
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (++at >= text.size()) return std::nullopt;
    switch (text[at]) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto code = hex4(at + 1);
        if (!code) return std::nullopt;
        // `at` stood on the u and now stands on the last digit; the loop's own ++at steps past it.
        at += 4;
        if (*code >= 0xd800 && *code < 0xdc00) {
          if (at + 2 >= text.size() || text[at + 1] != '\\' || text[at + 2] != 'u') return std::nullopt;
          auto low = hex4(at + 3);
          if (!low || *low < 0xdc00 || *low >= 0xe000) return std::nullopt;
          at += 6;
          code = 0x10000 + ((*code - 0xd800) << 10) + (*low - 0xdc00);
        } else if (*code >= 0xdc00 && *code < 0xe000) {
          // A low surrogate without a high one before it is no character and could not be written
          // as valid UTF-8.
          return std::nullopt;
        }
        append_utf8(out, *code);
        break;
      }
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

// Skips one compact JSON value (no white space anywhere) at text[at].
bool skip_value(const std::string& text, std::size_t& at, int depth) {
  // The depth limit bounds the recursion, so a long run of opening brackets ends in a refusal and
  // not in an exhausted stack.
  if (at >= text.size() || depth > 32) return false;
  const char c = text[at];
  if (c == '"') return json_string(text, at).has_value();
  for (const char* literal : {"true", "false", "null"}) {
    if (text.compare(at, std::char_traits<char>::length(literal), literal) == 0) {
      at += std::char_traits<char>::length(literal);
      return true;
    }
  }
  if (c == '{' || c == '[') {
    const char close = c == '{' ? '}' : ']';
    if (++at < text.size() && text[at] == close) return ++at, true;
    for (;;) {
      // An object differs from an array only in the name and colon before each value, so both
      // share this loop. After a comma another entry must follow, which refuses "[1,]" and
      // "{"a":1,}".
      if (c == '{' && (!json_string(text, at) || at >= text.size() || text[at++] != ':')) return false;
      if (!skip_value(text, at, depth + 1) || at >= text.size()) return false;
      const char next = text[at++];
      if (next == close) return true;
      if (next != ',') return false;
    }
  }
  // A number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  const std::size_t start = at;
  const auto digits = [&] {
    const std::size_t from = at;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
    return at > from;
  };
  if (at < text.size() && text[at] == '-') ++at;
  // A leading zero ends the integer part. For "01" the function stops after the 0, and the caller
  // then refuses the 1 because it wants a comma or a closing bracket there.
  if (at < text.size() && text[at] == '0') ++at;
  else if (!digits()) return false;
  // The comma operator steps over the point first, so at least one digit is required after it:
  // "1." is refused.
  if (at < text.size() && text[at] == '.' && (++at, !digits())) return false;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    if (!digits()) return false;
  }
  return at > start;
}

// One compact JSON object and nothing else: its members in written order, a string
// member with its value, any other with none.
struct Member {
  std::string name;
  std::optional<std::string> text;
};
std::optional<std::vector<Member>> compact_object(const std::string& text) {
  if (text.empty() || text[0] != '{') return std::nullopt;
  std::vector<Member> members;
  std::size_t at = 1;
  if (at < text.size() && text[at] == '}') return at + 1 == text.size() ? std::optional(members) : std::nullopt;
  for (;;) {
    auto name = json_string(text, at);
    if (!name || at >= text.size() || text[at++] != ':') return std::nullopt;
    Member member{std::move(*name), std::nullopt};
    if (at < text.size() && text[at] == '"') {
      // Only string values are kept, with their escapes resolved; for anything else skip_value
      // checks the syntax and the member stays without text.
      member.text = json_string(text, at);
      if (!member.text) return std::nullopt;
    } else if (!skip_value(text, at, 1)) {
      return std::nullopt;
    }
    members.push_back(std::move(member));
    if (at >= text.size()) return std::nullopt;
    const char next = text[at++];
    // The closing brace must be the last byte, so even a newline after the object is refused.
    if (next == '}') return at == text.size() ? std::optional(std::move(members)) : std::nullopt;
    if (next != ',') return std::nullopt;
  }
}

// The members by name, or the name given twice.
std::variant<std::map<std::string, std::optional<std::string>>, std::string> by_name(const std::vector<Member>& members) {
  std::map<std::string, std::optional<std::string>> out;
  for (const auto& m : members)
    if (!out.emplace(m.name, m.text).second) return m.name;
  return out;
}

std::optional<std::optional<std::string>> find(const std::map<std::string, std::optional<std::string>>& members,
                                               const std::string& name) {
  // The two layers of optional tell cases apart: an empty outer one means no such member, an empty
  // inner one means a member that is not a string.
  auto it = members.find(name);
  if (it == members.end()) return std::nullopt;
  return it->second;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The P-256 public key of a JWK text as the desktop writes it, or why it is none.
std::variant<Pkey, std::string> key_of_jwk(const std::string& jwk) {
  auto members = compact_object(jwk);
  if (!members) return "desktopKey is not a compact JSON object";
  std::string keys;
  // The names are joined in the order written, so the same members starting with kty are refused
  // as well. The indexes below rely on the order crv, kty, x, y.
  for (const auto& m : *members) keys += (keys.empty() ? "" : ",") + m.name;
  if (keys != "crv,kty,x,y") return "desktopKey has the members " + keys;
  for (const auto& m : *members)
    if (!m.text) return "desktopKey's " + m.name + " is not a string";
  if (*(*members)[0].text != "P-256" || *(*members)[1].text != "EC") return "desktopKey is not an EC P-256 key";
  const auto coordinate = [](std::string text) -> std::optional<Bytes> {
    // 43 characters carry 258 bits for 32 bytes, and one "=" completes the last group. '+' and '/'
    // are refused before the translation, as they would otherwise pass for '-' and '_'. Encoding
    // the result again refuses set bits among the two unused ones.
    if (text.size() != 43 || text.find_first_of("=+/") != std::string::npos) return std::nullopt;
    for (auto& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
    auto bytes = base64_standard_decode(text + "=");
    if (!bytes || bytes->size() != 32 || base64_standard(*bytes) != text + "=") return std::nullopt;
    return bytes;
  };
  auto x = coordinate(*(*members)[2].text), y = coordinate(*(*members)[3].text);
  if (!x || !y) return "desktopKey's coordinates are not 32 bytes of base64url";
  // 0x04 marks an uncompressed point: with x and y of 32 bytes each, the key is 65 bytes long.
  Bytes point{0x04};
  point.insert(point.end(), x->begin(), x->end());
  point.insert(point.end(), y->begin(), y->end());
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0);
  OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  const bool made =
      from && EVP_PKEY_fromdata_init(from) == 1 && EVP_PKEY_fromdata(from, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  // Ownership is taken before the checks, so the key is freed on the failing return too; if none
  // was made the pointer is null.
  Pkey owned(key);
  // Coordinates of the right length need not lie on the curve, so the point itself is checked
  // before anyone verifies with it.
  EVP_PKEY_CTX* check = made ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
  const bool valid = check && EVP_PKEY_public_check(check) == 1;
  EVP_PKEY_CTX_free(check);
  EVP_PKEY_CTX_free(from);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  if (!valid) return "desktopKey is not a point of P-256";
  return owned;
}

// Strict DER ECDSA over the digest as given.
bool verifies(EVP_PKEY* key, const Bytes& digest, const Bytes& der) {
  // The context gets no hash function, so the digest goes into the ECDSA check unchanged.
  // sign_digest works the same way, which means both sides must hash first.
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
  const bool ok = context && EVP_PKEY_verify_init(context) == 1 &&
                  EVP_PKEY_verify(context, der.data(), der.size(), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(context);
  return ok;
}

std::string json_text(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      static const char* digits = "0123456789abcdef";
      out += "\\u00";
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

Bytes sign_digest(EVP_PKEY* key, const Bytes& digest) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  Bytes signature;
  std::size_t length = 0;
  // The call without a buffer only asks for the greatest possible length. A DER signature varies
  // in size, so the second call reports the real length and the buffer is cut to it, for instance
  // from 72 to 71 bytes.
  if (ctx && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_sign(ctx, nullptr, &length, digest.data(), digest.size()) == 1) {
    signature.resize(length);
    if (EVP_PKEY_sign(ctx, signature.data(), &length, digest.data(), digest.size()) == 1) signature.resize(length);
  }
  EVP_PKEY_CTX_free(ctx);
  if (signature.empty()) throw std::runtime_error("cannot sign the pairing digest");
  return signature;
}

Bytes self_signed_certificate(EVP_PKEY* key, const std::string& common_name) {
  X509* certificate = X509_new();
  X509_NAME* name = X509_NAME_new();
  // The chain stops at the first step that fails. Version 2 is how X.509 encodes v3. Subject and
  // issuer are the same name and the key signs itself; the start lies an hour back, so a reader
  // whose clock is slightly slow still finds the certificate valid.
  bool made = certificate && name && X509_set_version(certificate, 2) == 1 &&
              ASN1_INTEGER_set(X509_get_serialNumber(certificate), 0x7a11) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(certificate), -3600) &&
              X509_gmtime_adj(X509_getm_notAfter(certificate), 365L * 24 * 3600) &&
              X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) == 1 &&
              X509_set_subject_name(certificate, name) == 1 && X509_set_issuer_name(certificate, name) == 1 &&
              X509_set_pubkey(certificate, key) == 1 && X509_sign(certificate, key, EVP_sha256()) > 0;
  Bytes der;
  if (made) {
    int length = i2d_X509(certificate, nullptr);
    if (length > 0) {
      der.resize(static_cast<std::size_t>(length));
      // i2d_X509 moves the pointer it is given past the bytes written, so it gets a copy and not
      // the vector's own.
      unsigned char* cursor = der.data();
      i2d_X509(certificate, &cursor);
    }
  }
  // The certificate holds its own copies of the name, so this one is freed whether or not the
  // steps above succeeded.
  X509_NAME_free(name);
  X509_free(certificate);
  if (der.empty()) throw std::runtime_error("cannot make the phone's certificate");
  return der;
}

std::optional<std::string> percent_decoded(const std::string& value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out.push_back(value[i]);
      continue;
    }
    // Both digits are checked before stoi sees them, so it cannot throw. "%41" becomes A, "%4" at
    // the end is refused, and a plus sign stays a plus sign.
    if (i + 2 >= value.size() || !std::isxdigit(static_cast<unsigned char>(value[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(value[i + 2])))
      return std::nullopt;
    out.push_back(static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

}  // namespace

std::variant<PairCode, std::string> read_pair_code(const std::string& text) {
  static const std::string prefix = "tavolet://pair?";
  std::string scheme = text.substr(0, std::min(text.size(), std::size_t{7}));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (text.size() < prefix.size() || scheme != "tavolet" || text.compare(7, prefix.size() - 7, prefix, 7) != 0)
    return std::string("not a tavolet://pair? code");
  std::map<std::string, std::string> parameters;
  std::size_t at = prefix.size();
  for (;;) {
    const auto amp = text.find('&', at);
    const std::string part = text.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    // Catches "&&", a trailing "&" and a code with nothing after the question mark.
    if (part.empty()) return std::string("an empty part");
    // Only the first "=" divides, so a value may contain more of them. The name is used as
    // written, without percent decoding.
    const auto eq = part.find('=');
    if (eq == std::string::npos) return "a part without =: " + part;
    const std::string name = part.substr(0, eq);
    auto value = percent_decoded(part.substr(eq + 1));
    if (!value) return "a malformed % escape in " + name;
    if (!parameters.emplace(name, std::move(*value)).second) return name + " given twice";
    if (amp == std::string::npos) break;
    at = amp + 1;
  }
  // Parameters with other names are let through and ignored.
  for (const char* name : {"v", "s", "k", "n"})
    if (!parameters.contains(name)) return std::string(name) + " is missing";
  // The version is judged before s, k and n are parsed, so a code of another version is answered
  // with the update text and not with a complaint about its format.
  if (parameters["v"] != "2") return "version " + parameters["v"] + ": update the app";
  auto secret = canonical_base64url_16(parameters["s"]);
  if (!secret) return std::string("s is not 22 canonical base64url characters");
  auto key_hash = canonical_base64url_16(parameters["k"]);
  if (!key_hash) return std::string("k is not 22 canonical base64url characters");
  // Percent escapes can produce any byte, so the name has to be checked after decoding.
  if (!utf8_valid(parameters["n"])) return std::string("n is not UTF-8");
  return PairCode{std::move(*secret), std::move(*key_hash), parameters["n"]};
}

Bytes advert_tag(const Bytes& secret) {
  auto mac = hmac_sha256(secret, bytes_of("tavolet-pair-advert"));
  // Keeps the first 8 of the 32 MAC bytes. The tag depends on the secret alone, so whoever has
  // read the code can compute the same one.
  return Bytes(mac.begin(), mac.begin() + 8);
}

std::variant<PairRequest, std::string> check_pair_request(const std::string& request, const PairCode& code) {
  if (request.size() > 1024) return std::string("longer than 1,024 bytes");
  auto object = compact_object(request);
  if (!object) return std::string("not one compact JSON object");
  auto members = by_name(*object);
  if (auto* twice = std::get_if<std::string>(&members)) return "member " + *twice + " twice";
  const auto& named = std::get<0>(members);
  std::map<std::string, std::string> value;
  // These five must be present as strings; members with other names are ignored.
  for (const char* name : {"desktopKey", "mac", "nonce", "pcName", "type"}) {
    auto found = find(named, name);
    if (!found) return std::string(name) + " is missing";
    if (!*found) return std::string(name) + " is not a string";
    value[name] = **found;
  }
  if (value["type"] != "pair") return "type " + value["type"];
  // k holds only the first 16 bytes of the SHA-256, so the comparison runs over key_hash's length.
  // The hash covers the key's JSON text exactly as sent, so the same key written differently does
  // not match.
  if (!std::equal(code.key_hash.begin(), code.key_hash.end(), sha256(bytes_of(value["desktopKey"])).begin()))
    return std::string("desktopKey is not the code's k");
  auto nonce = canonical_base64(value["nonce"]);
  if (!nonce || nonce->size() != 16) return std::string("nonce is not 16 bytes of standard Base64");
  if (value["pcName"] != code.pc_name) return std::string("pcName is not the code's n");
  auto mac = canonical_base64(value["mac"]);
  // The MAC covers the nonce's decoded 16 bytes, not its Base64 text, while desktopKey and pcName
  // go in as text with the JSON escapes resolved.
  const Bytes expected = hmac_sha256(code.secret, Labelled("tavolet-pair-v2 request")
                                                      .framed(value["desktopKey"])
                                                      .framed(*nonce)
                                                      .framed(value["pcName"])
                                                      .bytes);
  if (!mac || !same_bytes(*mac, expected)) return std::string("mac does not match");
  // Parsed only to make sure that the key is usable; the request keeps the text, because the
  // transcript is computed over it and check_outcome parses it again.
  auto key = key_of_jwk(value["desktopKey"]);
  if (auto* fault = std::get_if<std::string>(&key)) return *fault;
  return PairRequest{value["desktopKey"], std::move(*nonce), value["pcName"]};
}

// Looks at form and type alone and verifies no MAC, which is left to check_outcome. A request has
// the type "pair" and gives false. The first member named type decides.
bool is_outcome(const std::string& written) {
  auto object = compact_object(written);
  if (!object) return false;
  for (const auto& m : *object)
    if (m.name == "type") return m.text && (*m.text == "paired" || *m.text == "refused");
  return false;
}

PairingPhone::PairingPhone(EVP_PKEY* key, const std::string& common_name, std::string device_id)
    : key_(key), certificate_(self_signed_certificate(key, common_name)), device_id_(std::move(device_id)) {
  // The phone holds its own reference, so the caller may release the key. It is taken after the
  // initialisers, because the destructor would not give it back if making the certificate threw.
  EVP_PKEY_up_ref(key_);
}

PairingPhone::~PairingPhone() { EVP_PKEY_free(key_); }

Bytes PairingPhone::wait_signal(const PairCode& code, const PairRequest& request, const Faults& faults) {
  const Bytes key = faults.bad_wait_mac ? with_bit_flipped(code.secret) : code.secret;
  // In the header layout of cut_into_pieces this would be piece 65,535 of 0, which a reply of
  // fewer than 65,536 pieces never contains. With the 32-byte MAC the signal is 36 bytes long.
  Bytes signal{0xff, 0xff, 0x00, 0x00};
  const Bytes mac = hmac_sha256(key, Labelled("tavolet-pair-v2 wait").framed(request.nonce).bytes);
  signal.insert(signal.end(), mac.begin(), mac.end());
  return signal;
}

SentReply PairingPhone::reply(const PairCode& code, const PairRequest& request, const Faults& faults) const {
  // Hashes everything both sides have said, in a fixed order. The MAC, the proof and the later
  // outcome are all computed over this hash, so a change to any one value breaks them all.
  const Bytes transcript = sha256(Labelled("tavolet-pair-v2 transcript")
                                      .framed(request.desktop_key)
                                      .framed(request.nonce)
                                      .framed(request.pc_name)
                                      .framed(device_id_)
                                      .framed(certificate_)
                                      .bytes);
  const Bytes mac = hmac_sha256(faults.bad_reply_mac ? with_bit_flipped(code.secret) : code.secret,
                                Labelled("tavolet-pair-v2 reply").raw(transcript).bytes);
  Bytes signed_digest = sha256(Labelled("tavolet-pair-v2 proof").raw(transcript).bytes);
  // The flipped digest is signed properly, so the proof is well-formed DER that fails only when it
  // is verified.
  if (faults.bad_proof) signed_digest = with_bit_flipped(signed_digest);
  const Bytes proof = sign_digest(key_, signed_digest);
  // The members are written in alphabetical order. Base64 contains nothing that JSON must escape,
  // but the device id may, so it goes through json_text.
  return {R"({"certificate":")" + base64_standard(certificate_) + R"(","deviceId":)" + json_text(device_id_) +
              R"(,"mac":")" + base64_standard(mac) + R"(","proof":")" + base64_standard(proof) + R"(","type":"pair"})",
          transcript};
}

SentReply PairingPhone::declined(const PairCode& code, const PairRequest& request, const std::string& text,
                                 const Faults& faults) {
  // No transcript exists for a declined request, so the MAC ties the text to the request through
  // its nonce. The empty transcript returned makes check_outcome call any later outcome bad.
  const Bytes mac = hmac_sha256(faults.bad_declined_mac ? with_bit_flipped(code.secret) : code.secret,
                                Labelled("tavolet-pair-v2 declined").framed(request.nonce).framed(text).bytes);
  return {R"({"error":)" + json_text(text) + R"(,"mac":")" + base64_standard(mac) + R"(","type":"pair"})", std::nullopt};
}

std::string PairingPhone::check_outcome(const std::string& outcome, const PairCode& code, const PairRequest& request,
                                        const SentReply& sent) {
  auto object = compact_object(outcome);
  if (!object) return "bad: not one compact JSON object";
  auto members = by_name(*object);
  if (auto* twice = std::get_if<std::string>(&members)) return "bad: member " + *twice + " twice";
  const auto& named = std::get<0>(members);
  // Treats a missing member and one that is not a string alike, since both are equally useless to
  // the checks below.
  const auto text = [&](const std::string& name) -> std::optional<std::string> {
    auto found = find(named, name);
    return found && *found ? **found : std::optional<std::string>();
  };
  const auto type = text("type");
  if (!type || (*type != "paired" && *type != "refused")) return "bad: not an outcome";
  if (!sent.transcript) return "bad: an outcome after a declined reply";
  const Bytes& t = *sent.transcript;
  auto mac = text("mac") ? canonical_base64(*text("mac")) : std::nullopt;
  // The refused MAC also covers the error text, framed because its length varies, so the text
  // reported back is the one the desktop wrote.
  if (*type == "refused") {
    auto error = text("error");
    if (!error || !mac) return "bad: a refused outcome without a string error and a Base64 mac";
    if (!same_bytes(*mac, hmac_sha256(code.secret, Labelled("tavolet-pair-v2 refused").raw(t).framed(*error).bytes)))
      return "bad: the refused outcome's mac does not match";
    return "refused ok: " + *error;
  }
  auto proof = text("proof") ? canonical_base64(*text("proof")) : std::nullopt;
  if (!mac || !proof) return "bad: a paired outcome without a Base64 mac and proof";
  // The MAC shows knowledge of the code's secret; the proof further down shows possession of the
  // private key belonging to desktopKey. Both must hold over the same transcript before the result
  // is "paired ok".
  if (!same_bytes(*mac, hmac_sha256(code.secret, Labelled("tavolet-pair-v2 paired").raw(t).bytes)))
    return "bad: the paired outcome's mac does not match";
  auto key = key_of_jwk(request.desktop_key);
  if (auto* fault = std::get_if<std::string>(&key)) return "bad: " + *fault;
  if (!verifies(std::get<Pkey>(key).get(), sha256(Labelled("tavolet-pair-v2 desktop").raw(t).bytes), *proof))
    return "bad: the paired outcome's proof does not verify with desktopKey";
  return "paired ok";
}

std::vector<Bytes> cut_into_pieces(const std::string& reply, std::size_t piece_size) {
  // Rounds up: 1,000 bytes in pieces of 400 make 3, holding 400, 400 and 200 bytes. An empty reply
  // still gives one piece with just a header. piece_size must not be 0.
  std::size_t count = std::max<std::size_t>(1, (reply.size() + piece_size - 1) / piece_size);
  std::vector<Bytes> pieces;
  for (std::size_t index = 0; index < count; ++index) {
    // Index and count are two bytes each, high byte first, so the second of three pieces starts 00
    // 01 00 03. The header comes on top of piece_size, and the count has to fit in 16 bits.
    Bytes piece{static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index & 0xff), static_cast<uint8_t>(count >> 8),
                static_cast<uint8_t>(count & 0xff)};
    auto from = reply.begin() + static_cast<std::ptrdiff_t>(std::min(reply.size(), index * piece_size));
    auto to = reply.begin() + static_cast<std::ptrdiff_t>(std::min(reply.size(), (index + 1) * piece_size));
    piece.insert(piece.end(), from, to);
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

}  // namespace fake_bluez
