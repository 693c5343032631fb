#include "tests/support/certificates.hpp"

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace tavolet::testing {
namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(ASN1_INTEGER* p) const { ASN1_INTEGER_free(p); }
};

EVP_PKEY* make_key(const std::string& kind) {
  if (kind == "RSA-2048") return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  if (kind == "P-256" || kind == "P-384" || kind == "P-521")
    return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kind.c_str());
  throw std::invalid_argument("unknown key kind " + kind);
}

void add_entry(X509_NAME* name, const char* field, const std::string& value) {
  if (value.empty()) return;
  if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                                 static_cast<int>(value.size()), -1, 0) != 1)
    throw std::runtime_error(std::string("cannot set ") + field);
}

EVP_PKEY* read_key(const std::filesystem::path& pem) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(pem.c_str(), "r"), std::fclose);
  if (!file) throw std::runtime_error("cannot open " + pem.string());
  return PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr);
}

}  // namespace

std::vector<uint8_t> make_certificate(const CertificateSpec& spec) {
  std::unique_ptr<EVP_PKEY, Free> key(spec.key_pem.empty() ? make_key(spec.key) : read_key(spec.key_pem));
  std::unique_ptr<X509, Free> x509(X509_new());
  if (!key || !x509) throw std::runtime_error("cannot make a key or certificate");
  X509_set_version(x509.get(), X509_VERSION_3);
  std::unique_ptr<ASN1_INTEGER, Free> serial(ASN1_INTEGER_new());
  ASN1_INTEGER_set_uint64(serial.get(), spec.serial);
  X509_set_serialNumber(x509.get(), serial.get());
  X509_gmtime_adj(X509_getm_notBefore(x509.get()), static_cast<long>(spec.not_before.count()));
  X509_gmtime_adj(X509_getm_notAfter(x509.get()), static_cast<long>(spec.not_after.count()));
  X509_NAME* name = X509_get_subject_name(x509.get());
  add_entry(name, "O", spec.organization);
  add_entry(name, "CN", spec.common_name);
  X509_set_issuer_name(x509.get(), name);
  X509_set_pubkey(x509.get(), key.get());
  if (X509_sign(x509.get(), key.get(), EVP_sha256()) <= 0) throw std::runtime_error("cannot sign the certificate");
  int size = i2d_X509(x509.get(), nullptr);
  std::vector<uint8_t> der(static_cast<std::size_t>(size));
  unsigned char* out = der.data();
  i2d_X509(x509.get(), &out);
  return der;
}

std::map<std::string, std::string> openssl_describe(const std::vector<uint8_t>& der,
                                                    const std::filesystem::path& scratch) {
  auto file = scratch / "described.der";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(der.data()),
                                               static_cast<std::streamsize>(der.size()));
  std::string command = "openssl x509 -inform DER -in '" + file.string() +
                        "' -noout -subject -issuer -serial -dates -nameopt RFC2253,-esc_msb -dateopt iso_8601";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) throw std::runtime_error("cannot run openssl");
  std::map<std::string, std::string> fields;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe.get())) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    auto equals = text.find('=');
    if (equals != std::string::npos) fields[text.substr(0, equals)] = text.substr(equals + 1);
  }
  return fields;
}

}  // namespace tavolet::testing
