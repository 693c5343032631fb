#include "core/sad/sad_manager.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "core/json/json.hpp"
#include "core/util/base64.hpp"

namespace tavolet {
namespace {

// One HMAC-SHA-256 context per thread, its digest chosen once: fetching the
// algorithms and parsing parameters on every call costs more than the MAC itself.
// Each computation re-keys the context, so one context serves every manager.
struct MacContextDeleter {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
using MacContext = std::unique_ptr<EVP_MAC_CTX, MacContextDeleter>;

MacContext new_hmac_sha256_context() {
  static EVP_MAC* const algorithm = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  if (!algorithm) return nullptr;
  MacContext ctx(EVP_MAC_CTX_new(algorithm));
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (!ctx || EVP_MAC_CTX_set_params(ctx.get(), params) != 1) return nullptr;
  return ctx;
}

EVP_MAC_CTX* thread_hmac_context() {
  thread_local MacContext ctx = new_hmac_sha256_context();
  if (!ctx) ctx = new_hmac_sha256_context();
  return ctx.get();
}

// A byte array as JSON, [n,n,...]: 64 of them per token, so straight from a table.
void append_byte_array(std::string& out, std::span<const uint8_t> bytes) {
  static constexpr auto decimal = [] {
    std::array<std::array<char, 4>, 256> table{};  // digits, then their count
    for (int b = 0; b < 256; ++b) {
      int n = 0;
      if (b >= 100) table[b][n++] = static_cast<char>('0' + b / 100);
      if (b >= 10) table[b][n++] = static_cast<char>('0' + b / 10 % 10);
      table[b][n++] = static_cast<char>('0' + b % 10);
      table[b][3] = static_cast<char>(n);
    }
    return table;
  }();
  out.push_back('[');
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(',');
    const auto& d = decimal[bytes[i]];
    out.append(d.data(), static_cast<size_t>(d[3]));
  }
  out.push_back(']');
}

}  // namespace

SadManager::SadManager(std::span<const uint8_t> secret) : secret_(secret.begin(), secret.end()) {
  MacContext keyed = new_hmac_sha256_context();
  // An empty key still needs a non-null pointer, or OpenSSL treats it as "keep the old key".
  static const uint8_t no_key = 0;
  if (keyed && EVP_MAC_init(keyed.get(), secret_.empty() ? &no_key : secret_.data(), secret_.size(), nullptr) == 1)
    keyed_mac_ = std::shared_ptr<const EVP_MAC_CTX>(keyed.release(), [](const EVP_MAC_CTX* ctx) {
      EVP_MAC_CTX_free(const_cast<EVP_MAC_CTX*>(ctx));
    });
}

SadManager::~SadManager() {
  if (!secret_.empty()) OPENSSL_cleanse(secret_.data(), secret_.size());
}

Result<std::array<uint8_t, 32>> SadManager::try_mac(std::span<const uint8_t, 32> nonce,
                                                    std::string_view device_id, uint64_t expires_at) const {
  // Concurrent callers only read the keyed context while copying it.
  MacContext copy(keyed_mac_ ? EVP_MAC_CTX_dup(keyed_mac_.get()) : nullptr);
  EVP_MAC_CTX* ctx = copy ? copy.get() : thread_hmac_context();
  if (!ctx) return fail("HMAC-SHA-256 unavailable");
  // An empty key still needs a non-null pointer, or OpenSSL treats it as "keep the old key".
  static const uint8_t no_key = 0;
  const uint8_t* key = secret_.empty() ? &no_key : secret_.data();

  uint8_t expiry[8];
  for (int i = 0; i < 8; ++i) expiry[i] = static_cast<uint8_t>(expires_at >> (56 - 8 * i));

  std::array<uint8_t, 32> tag{};
  size_t length = 0;
  bool keyed = copy != nullptr;
  if ((!keyed && EVP_MAC_init(ctx, key, secret_.size(), nullptr) != 1) ||
      EVP_MAC_update(ctx, nonce.data(), nonce.size()) != 1 ||
      EVP_MAC_update(ctx, reinterpret_cast<const uint8_t*>(device_id.data()), device_id.size()) != 1 ||
      EVP_MAC_update(ctx, expiry, sizeof expiry) != 1 || EVP_MAC_final(ctx, tag.data(), &length, tag.size()) != 1 ||
      length != tag.size())
    return fail("HMAC computation failed");
  return tag;
}

std::array<uint8_t, 32> SadManager::compute_mac(std::span<const uint8_t, 32> nonce, std::string_view device_id,
                                                uint64_t expires_at) const {
  auto tag = try_mac(nonce, device_id, expires_at);
  if (!tag) {
    // Only a broken crypto library gets here; no tag may stand in for a real one.
    std::fprintf(stderr, "%s\n", tag.error().message.c_str());
    std::abort();
  }
  return *tag;
}

Result<std::string> SadManager::issue(std::string_view device_id, const SadEnvironment& env) const {
  SadToken token;
  if (auto drawn = env.random(token.nonce); !drawn) return std::unexpected(drawn.error());
  auto now = env.now();
  if (!now) return std::unexpected(now.error());
  if (*now > UINT64_MAX - sad_lifetime_seconds) return fail("System clock out of range");
  token.device_id = device_id;
  token.expires_at = *now + sad_lifetime_seconds;
  auto tag = try_mac(token.nonce, token.device_id, token.expires_at);
  if (!tag) return std::unexpected(tag.error());
  token.hmac = *tag;
  return sad_token_text(token);
}

Result<SadToken> SadManager::validate(std::string_view text, std::string_view device_id,
                                      const SadEnvironment& env) const {
  auto bytes = base64::decode_url(text);
  if (!bytes) return std::unexpected(bytes.error());
  // An empty vector may have no storage at all; the reader gets a real (empty) text then.
  std::string_view json = bytes->empty() ? std::string_view("")
                                         : std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto token = json::from_slice<SadToken>(json);
  if (!token) return fail(std::move(token.error().message));
  if (auto checked = validate_token(*token, device_id, env); !checked) return std::unexpected(checked.error());
  return std::move(*token);
}

Result<void> SadManager::validate_token(const SadToken& token, std::string_view device_id,
                                        const SadEnvironment& env) const {
  if (token.device_id != device_id) return fail("SAD device_id mismatch");
  auto now = env.now();
  if (!now) return std::unexpected(now.error());
  if (token.expires_at < *now) return fail("SAD token expired");
  auto tag = try_mac(token.nonce, token.device_id, token.expires_at);
  if (!tag) return std::unexpected(tag.error());
  if (CRYPTO_memcmp(tag->data(), token.hmac.data(), tag->size()) != 0) return fail("SAD HMAC invalid");
  return {};
}

std::string sad_token_json(const SadToken& token) {
  std::string out;
  out.reserve(300 + token.device_id.size());
  out += "{\"nonce\":";
  append_byte_array(out, token.nonce);
  out += ",\"device_id\":";
  json::write_escaped(out, token.device_id);
  out += ",\"expires_at\":";
  json::Writer(out).integer(token.expires_at);
  out += ",\"hmac\":";
  append_byte_array(out, token.hmac);
  out.push_back('}');
  return out;
}

std::string sad_token_text(const SadToken& token) {
  std::string json = sad_token_json(token);
  return base64::encode_url(std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
}

}  // namespace tavolet
