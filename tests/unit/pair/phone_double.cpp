#include "tests/unit/pair/phone_double.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/json/json.hpp"
#include "core/pair/macs.hpp"
#include "core/util/base64.hpp"
#include "tests/support/certificates.hpp"

namespace tavolet::testing {
namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};

std::shared_ptr<EVP_PKEY> read_key(const std::string& pem) {
  std::unique_ptr<BIO, Free> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr);
  if (!key) throw std::runtime_error("not a private key");
  return std::shared_ptr<EVP_PKEY>(key, Free{});
}

void write_key(EVP_PKEY* key, const std::filesystem::path& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "w"), std::fclose);
  if (!file || PEM_write_PrivateKey(file.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

std::filesystem::path example_dir() { return std::filesystem::path(TAVOLET_SOURCE_DIR) / "tests/unit/pair/example"; }

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

PhoneDouble PhoneDouble::make(const std::string& curve, const std::string& cn, const std::filesystem::path& scratch) {
  EVP_PKEY* key = curve == "RSA-2048" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})
                                      : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve.c_str());
  if (!key) throw std::runtime_error("cannot make a key on " + curve);
  PhoneDouble phone;
  phone.key_.reset(key, Free{});
  const auto pem = scratch / ("phone-" + curve + ".pem");
  write_key(key, pem);
  phone.certificate_ = make_certificate({.key_pem = pem, .common_name = cn});
  return phone;
}

PhoneDouble PhoneDouble::example() {
  PhoneDouble phone;
  phone.key_ = read_key(read_text(example_dir() / "phone_key.pem"));
  const std::string pem = read_text(example_dir() / "phone_cert.pem");
  std::unique_ptr<BIO, Free> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::unique_ptr<X509, Free> x509(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
  if (!x509) throw std::runtime_error("not a certificate");
  int size = i2d_X509(x509.get(), nullptr);
  phone.certificate_.resize(static_cast<std::size_t>(size));
  unsigned char* out = phone.certificate_.data();
  i2d_X509(x509.get(), &out);
  return phone;
}

std::vector<uint8_t> PhoneDouble::sign(std::span<const uint8_t> digest, bool raw) const {
  std::unique_ptr<EVP_PKEY_CTX, Free> context(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  std::size_t size = 0;
  if (!context || EVP_PKEY_sign_init(context.get()) != 1 ||
      EVP_PKEY_sign(context.get(), nullptr, &size, digest.data(), digest.size()) != 1)
    throw std::runtime_error("cannot sign");
  std::vector<uint8_t> der(size);
  if (EVP_PKEY_sign(context.get(), der.data(), &size, digest.data(), digest.size()) != 1)
    throw std::runtime_error("cannot sign");
  der.resize(size);
  if (!raw) return der;
  const unsigned char* cursor = der.data();
  std::unique_ptr<ECDSA_SIG, Free> signature(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size())));
  const int half = (EVP_PKEY_get_bits(key_.get()) + 7) / 8;
  std::vector<uint8_t> out(static_cast<std::size_t>(2 * half));
  BN_bn2binpad(ECDSA_SIG_get0_r(signature.get()), out.data(), half);
  BN_bn2binpad(ECDSA_SIG_get0_s(signature.get()), out.data() + half, half);
  return out;
}

std::string reply_text(const ReplyMembers& m) {
  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  const auto member = [&](const char* name, const std::optional<std::string>& value) {
    if (value) writer.key(name).string(*value);
  };
  member("certificate", m.certificate);
  member("deviceId", m.device_id);
  member("error", m.error);
  member("mac", m.mac);
  member("proof", m.proof);
  member("type", m.type);
  writer.end_object();
  if (!m.raw_members.empty()) {
    out.pop_back();
    out += (out.size() > 1 ? "," : "") + m.raw_members + "}";
  }
  return out;
}

ReplyMembers made_for(const pair::Exchange& exchange, std::span<const uint8_t> certificate, std::string_view device_id,
                      const PhoneDouble& signer) {
  auto transcript = *pair::transcript_digest(exchange.jwk, exchange.nonce, exchange.pc_name, device_id, certificate);
  ReplyMembers m;
  m.certificate = base64::encode_standard(certificate);
  m.device_id = std::string(device_id);
  m.mac = base64::encode_standard(*pair::reply_mac(exchange.secret, transcript));
  m.proof = base64::encode_standard(signer.sign(*pair::proof_digest(transcript)));
  return m;
}

ReplyMembers good_reply(const PhoneDouble& phone, const pair::Exchange& exchange, std::string_view device_id) {
  return made_for(exchange, phone.certificate(), device_id, phone);
}

ReplyMembers declined_reply(const pair::Exchange& exchange, std::string_view error) {
  ReplyMembers m;
  m.error = std::string(error);
  m.mac = base64::encode_standard(*pair::declined_mac(exchange.secret, exchange.nonce, error));
  return m;
}

std::vector<uint8_t> piece(uint16_t index, uint16_t count, std::string_view payload) {
  std::vector<uint8_t> out{static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index), static_cast<uint8_t>(count >> 8),
                           static_cast<uint8_t>(count)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<std::vector<uint8_t>> cut(std::string_view text, uint16_t count) {
  std::vector<std::vector<uint8_t>> pieces;
  for (uint16_t i = 0; i < count; ++i) {
    std::size_t begin = text.size() * i / count, end = text.size() * (i + 1u) / count;
    pieces.push_back(piece(i, count, text.substr(begin, end - begin)));
  }
  return pieces;
}

bool verifies_with_jwk(const std::string& jwk, std::span<const uint8_t> digest, std::span<const uint8_t> der_signature) {
  const auto coordinate = [&](const std::string& name) -> std::vector<uint8_t> {
    const std::string opening = "\"" + name + "\":\"";
    const auto at = jwk.find(opening);
    if (at == std::string::npos) return {};
    const auto begin = at + opening.size();
    return base64::decode_url(jwk.substr(begin, jwk.find('"', begin) - begin)).value_or(std::vector<uint8_t>{});
  };
  std::vector<uint8_t> point{0x04};
  for (const char* name : {"x", "y"}) {
    auto c = coordinate(name);
    if (c.size() != 32) return false;
    point.insert(point.end(), c.begin(), c.end());
  }
  std::unique_ptr<OSSL_PARAM_BLD, Free> build(OSSL_PARAM_BLD_new());
  OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0);
  OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  std::unique_ptr<OSSL_PARAM, Free> params(OSSL_PARAM_BLD_to_param(build.get()));
  std::unique_ptr<EVP_PKEY_CTX, Free> from(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* made = nullptr;
  if (!from || EVP_PKEY_fromdata_init(from.get()) != 1 ||
      EVP_PKEY_fromdata(from.get(), &made, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return false;
  std::unique_ptr<EVP_PKEY, Free> key(made);
  std::unique_ptr<EVP_PKEY_CTX, Free> context(EVP_PKEY_CTX_new(key.get(), nullptr));
  return context && EVP_PKEY_verify_init(context.get()) == 1 &&
         EVP_PKEY_verify(context.get(), der_signature.data(), der_signature.size(), digest.data(), digest.size()) == 1;
}

std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<uint8_t> from_hex(std::string_view hex) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : hex)
    if (c != ' ' && c != '\n') digits.push_back(c);
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace tavolet::testing
