/*
 * Brings up a complete signing bridge when one struct is constructed, and stops it when the struct
 * goes away. The fake phone starts first, its private key is wrapped in a self-signed certificate,
 * and that certificate goes into a one-device JSON list from which the device store is built. The
 * store and a SAD manager with a fixed secret then form the state handed to the server coroutine,
 * which runs detached on the struct's own runtime.
 */
#pragma once
// The bridge in-process on 127.0.0.1:9001 (the module's fixed address) with the fake
// phone on a private bus: a 50 ms scan and a phone that answers at once, one phone
// paired whose certificate is the fake phone's key.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/csc/server.hpp"
#include "core/json/json.hpp"
#include "core/util/runtime.hpp"
#include "harness.hpp"

namespace tavolet::bench {

inline std::vector<uint8_t> certificate_for_key(const std::string& pem_path) {
  std::FILE* f = std::fopen(pem_path.c_str(), "r");
  EVP_PKEY* key = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) std::fclose(f);
  X509* x = X509_new();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Bench phone"), -1, -1, 0);
  // Issuer equals subject and the certificate is signed with its own key, which makes it
  // self-signed.
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_set_pubkey(x, key);
  X509_sign(x, key, EVP_sha256());
  // With a null buffer i2d_X509 only returns the length, which sizes the vector. The second call
  // writes the bytes and moves p past them, hence a separate pointer.
  std::vector<uint8_t> der(static_cast<std::size_t>(i2d_X509(x, nullptr)));
  unsigned char* p = der.data();
  i2d_X509(x, &p);
  X509_free(x);
  EVP_PKEY_free(key);
  return der;
}

struct InProcessBridge {
  // Declared first because certificate is initialised from its key path. Members are destroyed in
  // reverse order, so the phone also outlives the runtime.
  fake::FakeBluez bluez{{"sign", {"--advertise-delay-ms", "0", "--reply-delay-ms", "0"}, true}};
  Runtime runtime = std::move(Runtime::create(2).value());
  std::vector<uint8_t> certificate = certificate_for_key(bluez.key_path());

  InProcessBridge() {
    auto path = std::filesystem::temp_directory_path() / ("tavolet-bench-devices-" + std::to_string(::getpid()));
    std::string text;
    json::Writer w(text);
    w.begin_array().begin_object().key("device_id").string("phone-1").key("pc_name").string("bench");
    w.key("windows_public_key_jwk").string("{}").key("qes_cert_der").begin_array();
    for (uint8_t b : certificate) w.integer(uint64_t{b});
    w.end_array().key("paired_at").integer(int64_t{0}).end_object().end_array();
    // The temporary stream is destroyed, and so flushed, at the end of this statement, before the
    // store is given the path.
    std::ofstream(path) << text;
    auto store = std::make_shared<AsyncMutex<DeviceStore>>(path);
    std::filesystem::remove(path);
    std::array<uint8_t, 32> secret{};
    secret.fill(0x42);
    CscState state{std::move(store), std::make_shared<const SadManager>(secret)};
    auto acceptor = http::listen_on(runtime.executor(), {boost::asio::ip::address_v4::loopback(), api_port});
    if (!acceptor) throw std::runtime_error(acceptor.error().message);
    ApiSettings settings;
    settings.link.scan_duration = std::chrono::milliseconds(50);
    settings.link.notify_timeout = std::chrono::seconds(10);
    boost::asio::co_spawn(runtime.executor(), serve_on(std::move(state), std::move(*acceptor), std::move(settings)),
                          boost::asio::detached);
  }
  ~InProcessBridge() { runtime.shutdown(); }
};

}  // namespace tavolet::bench
