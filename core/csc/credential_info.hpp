#pragma once
// POST /csc/v2/credentials/info: the credential's certificate (the paired phone's
// qes_cert_der, as stored) and what it says about the key. No SAD is needed.
//   400  `certificates` other than "none", "single" or "chain"
//   404  no paired device has the credential's identifier
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/cert/certificate.hpp"
#include "core/csc/records.hpp"
#include "core/csc/state.hpp"
#include "core/http/reply.hpp"

namespace tavolet {

boost::asio::awaitable<http::Reply> credentials_info(CscState state, CredentialInfoRequest request);

// The reply body for the stored bytes `der` and what was read from them (nothing:
// they are not a certificate). The certificate goes in unless `with_certificate` is
// false; its details only when `with_details` is true.
std::string credential_info_reply(std::span<const uint8_t> der, const std::optional<cert::Certificate>& certificate,
                                  bool with_certificate, bool with_details);

}  // namespace tavolet
