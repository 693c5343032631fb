#pragma once
// read_certificate with its answers kept: OpenSSL 3 takes about 0.1 ms to decode a
// certificate (its public key goes through the provider decoders), and the same few
// paired phones' certificates are read again and again. Safe from any thread.
#include <cstdint>
#include <optional>
#include <span>

#include "core/cert/certificate.hpp"

namespace tavolet::cert {

std::optional<Certificate> read_certificate_cached(std::span<const uint8_t> der);

}  // namespace tavolet::cert
