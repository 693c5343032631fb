#include "pairing_phone.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <utility>

#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include "signer.hpp"

namespace fake_bluez {
namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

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

std::optional<Bytes> base64url_decode(std::string text) {
  if (text.find('=') != std::string::npos) return std::nullopt;  // written without padding
  for (auto& c : text) {
    if (c == '+' || c == '/') return std::nullopt;
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  if (text.size() % 4 == 1) return std::nullopt;
  while (text.size() % 4 != 0) text.push_back('=');
  return base64_standard_decode(text);
}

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
  if (at >= text.size() || text[at] != '"') return std::nullopt;
  std::string out;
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
        at += 4;
        if (*code >= 0xd800 && *code < 0xdc00) {
          if (at + 2 >= text.size() || text[at + 1] != '\\' || text[at + 2] != 'u') return std::nullopt;
          auto low = hex4(at + 3);
          if (!low || *low < 0xdc00 || *low >= 0xe000) return std::nullopt;
          at += 6;
          code = 0x10000 + ((*code - 0xd800) << 10) + (*low - 0xdc00);
        } else if (*code >= 0xdc00 && *code < 0xe000) {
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

// A compact JSON object whose members are all strings, in their written order.
std::optional<Members> string_members(const std::string& text) {
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return std::nullopt;
  Members members;
  std::size_t at = 1;
  if (text.size() == 2) return members;
  for (;;) {
    auto key = json_string(text, at);
    if (!key || at >= text.size() || text[at++] != ':') return std::nullopt;
    auto value = json_string(text, at);
    if (!value || at >= text.size()) return std::nullopt;
    members.emplace_back(std::move(*key), std::move(*value));
    char next = text[at++];
    if (next == '}') return at == text.size() ? std::optional<Members>(std::move(members)) : std::nullopt;
    if (next != ',') return std::nullopt;
  }
}

std::string keys_of(const Members& members) {
  std::string keys;
  for (const auto& [key, value] : members) keys += (keys.empty() ? "" : ",") + key;
  return keys;
}

std::optional<std::string> jwk_fault(const std::string& jwk) {
  auto members = string_members(jwk);
  if (!members) return "desktopKey is not a compact JSON object of strings";
  if (keys_of(*members) != "crv,kty,x,y") return "desktopKey has the members " + keys_of(*members);
  if ((*members)[0].second != "P-256" || (*members)[1].second != "EC") return "desktopKey is not an EC P-256 key";
  auto x = base64url_decode((*members)[2].second), y = base64url_decode((*members)[3].second);
  if (!x || !y || x->size() != 32 || y->size() != 32) return "desktopKey's coordinates are not 32 bytes of base64url";
  Bytes point{0x04};
  point.insert(point.end(), x->begin(), x->end());
  point.insert(point.end(), y->begin(), y->end());
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0);
  OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  bool made = from && EVP_PKEY_fromdata_init(from) == 1 &&
              EVP_PKEY_fromdata(from, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX* check = made ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
  bool valid = check && EVP_PKEY_public_check(check) == 1;
  EVP_PKEY_CTX_free(check);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(from);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  if (!valid) return "desktopKey is not a point of P-256";
  return std::nullopt;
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
      unsigned char* cursor = der.data();
      i2d_X509(certificate, &cursor);
    }
  }
  X509_NAME_free(name);
  X509_free(certificate);
  if (der.empty()) throw std::runtime_error("cannot make the phone's certificate");
  return der;
}

}  // namespace

std::optional<Bytes> scanned_secret(const std::string& text) {
  static const std::string scheme = "tavolet://pair?";
  auto start = text.find(scheme);
  if (start == std::string::npos) return std::nullopt;
  start += scheme.size();
  auto end = text.find_first_of(" \t\r\n", start);
  auto query = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  std::size_t at = 0;
  while (at <= query.size()) {
    auto amp = query.find('&', at);
    auto field = query.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    if (field.starts_with("s=")) {
      auto secret = base64url_decode(field.substr(2));
      if (secret && secret->size() == 16) return secret;
      return std::nullopt;
    }
    if (amp == std::string::npos) break;
    at = amp + 1;
  }
  return std::nullopt;
}

Bytes advert_tag(const Bytes& secret) {
  auto mac = hmac_sha256(secret, bytes_of("tavolet-pair-advert"));
  return Bytes(mac.begin(), mac.begin() + 8);
}

std::optional<std::string> pair_request_fault(const std::string& request) {
  auto members = string_members(request);
  if (!members) return "not a compact JSON object of strings";
  if (keys_of(*members) != "desktopKey,nonce,pcName,type") return "members " + keys_of(*members);
  const auto& desktop_key = (*members)[0].second;
  const auto& nonce = (*members)[1].second;
  const auto& pc_name = (*members)[2].second;
  if ((*members)[3].second != "pair") return "type " + (*members)[3].second;
  if (auto fault = jwk_fault(desktop_key)) return fault;
  auto nonce_bytes = base64_standard_decode(nonce);
  if (!nonce_bytes || nonce_bytes->size() != 16 || base64_standard(*nonce_bytes) != nonce)
    return "nonce is not 16 bytes of standard Base64";
  if (pc_name.empty()) return "pcName is empty";
  return std::nullopt;
}

PairingPhone::PairingPhone(EVP_PKEY* key, const std::string& common_name, std::string device_id)
    : key_(key), certificate_(self_signed_certificate(key, common_name)), device_id_(std::move(device_id)) {
  EVP_PKEY_up_ref(key_);
}

PairingPhone::~PairingPhone() { EVP_PKEY_free(key_); }

std::string PairingPhone::reply(const std::string& request, const Bytes& secret, ReplyFaults faults) const {
  // T = SHA-256(request ‖ 0x00 ‖ deviceId ‖ 0x00 ‖ certificate DER)
  Bytes transcript = bytes_of(request);
  transcript.push_back(0);
  transcript.insert(transcript.end(), device_id_.begin(), device_id_.end());
  transcript.push_back(0);
  transcript.insert(transcript.end(), certificate_.begin(), certificate_.end());
  auto digest = sha256(transcript);

  Bytes mac_key = secret;
  if (faults.bad_mac) mac_key[0] ^= 0x01;
  auto mac = hmac_sha256(mac_key, digest);
  Bytes signed_digest = digest;
  if (faults.bad_proof) signed_digest[31] ^= 0x01;
  auto proof = sign_digest(key_, signed_digest);

  return R"({"certificate":")" + base64_standard(certificate_) + R"(","deviceId":)" + json_text(device_id_) +
         R"(,"mac":")" + base64_standard(mac) + R"(","proof":")" + base64_standard(proof) + R"(","type":"pair"})";
}

std::string PairingPhone::declined(const std::string& text) {
  return R"({"error":)" + json_text(text) + R"(,"type":"pair"})";
}

std::vector<Bytes> cut_into_pieces(const std::string& reply, std::size_t piece_size) {
  std::size_t count = std::max<std::size_t>(1, (reply.size() + piece_size - 1) / piece_size);
  std::vector<Bytes> pieces;
  for (std::size_t index = 0; index < count; ++index) {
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
