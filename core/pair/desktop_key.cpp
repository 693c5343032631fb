/*
 * Keeps one EC key in a file and signs digests with it. Loading reads the file, makes it when it
 * is absent and reads it again, then turns the PEM text into an OpenSSL key and the JWK text of
 * its public half. Helpers report bare reasons, and load_or_create puts the path in front of them.
 * Signing uses the key held in memory and does not touch the file.
 */
#include "core/pair/desktop_key.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "core/json/json.hpp"
#include "core/util/base64.hpp"
#include "core/util/private_file.hpp"

namespace tavolet::pair {
namespace {

// One deleter with an overload for each OpenSSL type; unique_ptr does not call it for a null
// pointer.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// Empties the thread's OpenSSL error queue on every way out, so a failure here is not mistaken for
// one in a later call. Declared first in a function, it runs last, after the owned objects are
// freed.
struct ClearErrors {
  ~ClearErrors() { ERR_clear_error(); }
};

// Key text, wiped when it goes.
struct SecretText {
  std::string text;
  SecretText() = default;
  SecretText(SecretText&&) = default;
  SecretText& operator=(SecretText&&) = default;
  ~SecretText() { OPENSSL_cleanse(text.data(), text.size()); }
};

// The read loop stops once this is passed, so at most 65,536 + 4,096 bytes are gathered before the
// file is turned down.
constexpr std::size_t most_key_bytes = 64 * 1024;

std::string system_reason(int code) { return std::strerror(code); }

// The file's bytes; nothing when it does not exist. Never read through a symbolic link,
// nor when another user owns it or others may read or write it.
Result<std::optional<SecretText>> read_key_file(const std::filesystem::path& path) {
  auto file = private_file::open(path);
  if (!file) return fail(file.error().reason);
  // Three results are told apart: an error, no file (the caller then makes one) and an open file.
  if (!*file) return std::nullopt;
  if (auto why = private_file::not_private(**file, path)) return fail(*why);
  std::optional<SecretText> key(std::in_place);
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read((*file)->fd(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved at once, since later calls may change errno.
      int code = errno;
      OPENSSL_cleanse(buffer, sizeof buffer);
      return fail(system_reason(code));
    }
    if (n == 0) break;
    key->text.append(buffer, static_cast<std::size_t>(n));
    if (key->text.size() > most_key_bytes) break;
  }
  OPENSSL_cleanse(buffer, sizeof buffer);
  if (key->text.size() > most_key_bytes) return fail("too large to be a key");
  return key;
}

// Makes an encrypted PEM fail. With no callback OpenSSL would ask for a password on the terminal.
int no_password(char*, int, int, void*) { return -1; }

struct ReadKey {
  std::string jwk;
  std::shared_ptr<EVP_PKEY> key;
};

Result<ReadKey> key_of_pem(const std::string& pem) {
  ClearErrors clear_errors;
  // The BIO reads pem in place without copying it, so pem must outlive it.
  Owned<BIO> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!in) return fail("out of memory");
  Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(in.get(), nullptr, no_password, nullptr));
  if (!key) return fail("not an unencrypted private key in PEM form");
  char group[64] = {};
  // prime256v1 is OpenSSL's name for P-256. The type is tested first, so the group name is only
  // asked of an EC key.
  if (!EVP_PKEY_is_a(key.get(), "EC") ||
      EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr) != 1 ||
      std::strcmp(group, "prime256v1") != 0)
    return fail("not a P-256 key");
  // Starting as null makes OpenSSL allocate the numbers. They get owners before the result is
  // looked at, so x is freed even when reading y fails.
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  const bool got = EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
                   EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1;
  Owned<BIGNUM> owned_x(x), owned_y(y);
  std::array<uint8_t, 32> x_bytes{}, y_bytes{};
  // Padding to 32 bytes keeps leading zeros: a coordinate whose value fits in 31 bytes still gives
  // 32, as the JWK form needs. Testing got first keeps null pointers out of the conversions.
  if (!got || BN_bn2binpad(x, x_bytes.data(), 32) != 32 || BN_bn2binpad(y, y_bytes.data(), 32) != 32)
    return fail("its public key cannot be read");
  std::string jwk;
  json::Writer(jwk)
      .begin_object()
      .key("crv").string("P-256")
      .key("kty").string("EC")
      .key("x").string(base64::encode_url(x_bytes))
      .key("y").string(base64::encode_url(y_bytes))
      .end_object();
  // The deleter is stored in the shared_ptr, which is why the header can do with a mere
  // declaration of the key type.
  return ReadKey{std::move(jwk), std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free)};
}

Result<SecretText> new_key_pem() {
  ClearErrors clear_errors;
  Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  Owned<BIO> out(BIO_new(BIO_s_secmem()));
  // With no cipher given, the PKCS#8 text is written unencrypted, the form key_of_pem accepts.
  if (!key || !out || PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return fail("cannot make a key: OpenSSL failed");
  char* data = nullptr;
  long size = BIO_get_mem_data(out.get(), &data);
  SecretText pem;
  // Copied because data points into the BIO's own memory, which goes when this function returns.
  pem.text.assign(data, static_cast<std::size_t>(size));
  return pem;
}

// Puts a new key at `path` unless something is there already: the key is written whole
// to a new owner-only file, which is then linked to the name (never replacing anything).
Result<void> create_key_file(const std::filesystem::path& path) {
  auto pem = new_key_pem();
  if (!pem) return std::unexpected(pem.error());
  return private_file::write(path, pem->text, private_file::Existing::keep);
}

}  // namespace

Result<DesktopKey> DesktopKey::load_or_create(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / desktop_key_file;
  const auto cannot_use = [&](const Error& why) { return fail("Cannot use " + path.string() + ": " + why.message); };
  auto existing = read_key_file(path);
  if (!existing) return cannot_use(existing.error());
  if (!*existing) {
    if (auto created = create_key_file(path); !created) return cannot_use(created.error());
    // The file is read back instead of using the key just made: another program may have put its
    // key there first, and then that one counts.
    existing = read_key_file(path);
    if (!existing) return cannot_use(existing.error());
    if (!*existing) return cannot_use(Error{"it went away just after it was made"});
  }
  auto key = key_of_pem((*existing)->text);
  if (!key) return cannot_use(key.error());
  return DesktopKey(std::move(key->jwk), std::move(key->key));
}

Result<std::vector<uint8_t>> DesktopKey::sign_digest(const Digest& digest) const {
  ClearErrors clear_errors;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr), EVP_PKEY_CTX_free);
  std::size_t size = 0;
  if (!context || EVP_PKEY_sign_init(context.get()) != 1 ||
      EVP_PKEY_sign(context.get(), nullptr, &size, digest.data(), digest.size()) != 1)
    return fail("cannot sign with the desktop key: OpenSSL failed");
  std::vector<uint8_t> signature(size);
  if (EVP_PKEY_sign(context.get(), signature.data(), &size, digest.data(), digest.size()) != 1)
    return fail("cannot sign with the desktop key: OpenSSL failed");
  signature.resize(size);
  return signature;
}

}  // namespace tavolet::pair
