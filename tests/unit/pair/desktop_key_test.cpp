// The desktop's key file: made once, owner-only, reused, never overwritten (also when
// two programs make it at the same moment), and named in every error.
#include "core/pair/desktop_key.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "core/util/base64.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/forked_client.hpp"
#include "tests/support/temp_home.hpp"

namespace tavolet::pair {
namespace {

namespace fs = std::filesystem;

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};

std::string pem_of(EVP_PKEY* key, const EVP_CIPHER* cipher = nullptr) {
  std::unique_ptr<BIO, Free> out(BIO_new(BIO_s_mem()));
  static char password[] = "secret";
  PEM_write_bio_PKCS8PrivateKey(out.get(), key, cipher, cipher ? password : nullptr, cipher ? 6 : 0, nullptr, nullptr);
  char* data = nullptr;
  long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string new_key_pem(const char* type, const char* parameter) {
  std::unique_ptr<EVP_PKEY, Free> key(std::string(type) == "RSA"
                                          ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})
                                          : EVP_PKEY_Q_keygen(nullptr, nullptr, type, parameter));
  return pem_of(key.get());
}

const std::string link_reason =
    "it is a symbolic link: a secret is only read from a file of its own; put the file itself in its place";

class DesktopKeyFile : public ::testing::Test {
 protected:
  testing::TempHome home;
  fs::path dir = home.path() / "data";
  fs::path file = dir / desktop_key_file;
  void SetUp() override { fs::create_directories(dir); }

  void write(const std::string& text, mode_t mode = 0600) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    return names;
  }
  struct stat info() const {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return st;
  }
};

TEST_F(DesktopKeyFile, IsMadeOnceOwnerOnlyAndReused) {
  const mode_t old_mask = ::umask(0);
  auto made = DesktopKey::load_or_create(dir);
  ::umask(old_mask);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_TRUE(std::regex_match(made->jwk(), std::regex(R"(\{"crv":"P-256","kty":"EC","x":"[A-Za-z0-9_-]{43}","y":"[A-Za-z0-9_-]{43}"\})")))
      << made->jwk();
  EXPECT_EQ(info().st_mode & 07777, 0600u);
  const std::string pem = testing::read_file(file);
  EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << "PKCS#8 PEM";
  EXPECT_EQ(entries(), std::vector<std::string>{desktop_key_file}) << "no temporary file left";

  const ino_t inode = info().st_ino;
  auto again = DesktopKey::load_or_create(dir);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->jwk(), made->jwk());
  EXPECT_EQ(testing::read_file(file), pem);
  EXPECT_EQ(info().st_ino, inode);
}

TEST_F(DesktopKeyFile, JwkCoordinatesKeepTheirLeadingZeroBytes) {
  // About one P-256 key in 256 has an x coordinate below 2^248.
  std::unique_ptr<EVP_PKEY, Free> key;
  for (int tries = 0; tries < 20000; ++tries) {
    key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    BIGNUM* x = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x), 1);
    std::unique_ptr<BIGNUM, Free> owned(x);
    if (BN_num_bytes(x) < 32) break;
  }
  write(pem_of(key.get()));
  auto loaded = DesktopKey::load_or_create(dir);
  ASSERT_TRUE(loaded) << loaded.error().message;
  std::smatch match;
  ASSERT_TRUE(std::regex_search(loaded->jwk(), match, std::regex(R"re("x":"([^"]*)")re")));
  auto x = base64::decode_url(match[1].str());
  ASSERT_TRUE(x);
  ASSERT_EQ(x->size(), 32u);
  EXPECT_EQ((*x)[0], 0) << "padded to 32 bytes, not shortened";
}

TEST_F(DesktopKeyFile, AnUnusableFileIsNamedAndNeverOverwritten) {
  struct Case {
    const char* what;
    std::string content;
    std::string reason;
  };
  const Case cases[] = {
      {"empty", "", "not an unencrypted private key in PEM form"},
      {"not PEM", "hello\n", "not an unencrypted private key in PEM form"},
      {"encrypted",
       [] {
         std::unique_ptr<EVP_PKEY, Free> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
         return pem_of(key.get(), EVP_aes_128_cbc());
       }(),
       "not an unencrypted private key in PEM form"},
      {"a P-384 key", new_key_pem("EC", "P-384"), "not a P-256 key"},
      {"an Ed25519 key", new_key_pem("ED25519", nullptr), "not a P-256 key"},
      {"an RSA key", new_key_pem("RSA", nullptr), "not a P-256 key"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    write(t.content);
    auto loaded = DesktopKey::load_or_create(dir);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message, "Cannot use " + file.string() + ": " + t.reason);
    EXPECT_EQ(testing::read_file(file), t.content);
  }
  struct Odd {
    const char* what;
    std::function<void()> make;
    std::string reason;
  };
  const Odd odd[] = {
      {"a directory", [&] { fs::create_directory(file); }, "Is a directory"},
      {"a link to nothing", [&] { fs::create_symlink(dir / "nowhere", file); }, link_reason},
  };
  for (const auto& t : odd) {
    SCOPED_TRACE(t.what);
    fs::remove(file);
    t.make();
    auto loaded = DesktopKey::load_or_create(dir);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message, "Cannot use " + file.string() + ": " + t.reason);
    EXPECT_EQ(entries(), std::vector<std::string>{desktop_key_file}) << "nothing made beside it";
  }
}

// A key that others could have read or replaced is no key of this desktop's, and one
// behind a link is not read through: refused with what to do, left as it is.
TEST_F(DesktopKeyFile, ALinkOrAFileOthersMayReadOrWriteIsRefusedAndLeftAlone) {
  const std::string pem = new_key_pem("EC", "P-256");
  const fs::path real = home.path() / "real-key.pem";
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string reason;
  };
  const Case cases[] = {
      {"readable by others", [&] { write(pem, 0644); },
       "it is readable by other users (permissions 0644): run chmod 600 " + file.string()},
      {"writable by the group", [&] { write(pem, 0620); },
       "it is writable by other users (permissions 0620): run chmod 600 " + file.string()},
      {"a link to a good key",
       [&] {
         std::ofstream(real) << pem;
         ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
         fs::create_symlink(real, file);
       },
       link_reason},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(file);
    c.make();
    const std::string before = testing::read_file(file);
    auto loaded = DesktopKey::load_or_create(dir);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message, "Cannot use " + file.string() + ": " + c.reason);
    EXPECT_EQ(testing::read_file(file), before);
    EXPECT_EQ(entries(), std::vector<std::string>{desktop_key_file}) << "nothing made beside it";
  }
  // A path that a shell would split is quoted in the advice.
  const fs::path odd = home.path() / "my data";
  fs::create_directories(odd);
  std::ofstream(odd / desktop_key_file) << pem;
  ASSERT_EQ(::chmod((odd / desktop_key_file).c_str(), 0640), 0);
  auto loaded = DesktopKey::load_or_create(odd);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().message.ends_with("run chmod 600 '" + (odd / desktop_key_file).string() + "'"))
      << loaded.error().message;
}

class DesktopKeyFileAsRoot : public DesktopKeyFile {};

TEST_F(DesktopKeyFileAsRoot, AnotherUsersKeyIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
  write(new_key_pem("EC", "P-256"));
  ASSERT_EQ(::chown(file.c_str(), testing::other_uid, testing::other_uid), 0);
  auto loaded = DesktopKey::load_or_create(dir);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, "Cannot use " + file.string() + ": it belongs to user " +
                                        std::to_string(testing::other_uid) + ", not to you (user 0): remove it");
}

TEST_F(DesktopKeyFile, AnUnreadableFileIsNamed) {
  write(new_key_pem("EC", "P-256"));
  ASSERT_EQ(::chmod(file.c_str(), 0200), 0);
  auto attempt = [&] {
    auto loaded = DesktopKey::load_or_create(dir);
    return loaded ? std::string("loaded") : loaded.error().message;
  };
  std::string outcome;
  if (::geteuid() == 0) {
    // Modes do not bind root: the attempt is made as another user owning the directory.
    ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);
    ASSERT_EQ(::chown(dir.c_str(), testing::other_uid, testing::other_uid), 0);
    ASSERT_EQ(::chown(file.c_str(), testing::other_uid, testing::other_uid), 0);
    outcome = testing::as_user(testing::other_uid, attempt);
  } else {
    outcome = attempt();
  }
  EXPECT_EQ(outcome, "Cannot use " + file.string() + ": Permission denied");
}

TEST_F(DesktopKeyFile, AMissingDirectoryIsNamed) {
  auto loaded = DesktopKey::load_or_create(dir / "missing");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, "Cannot use " + (dir / "missing" / desktop_key_file).string() +
                                        ": cannot create a temporary file in " + (dir / "missing").string() +
                                        ": No such file or directory");
}

TEST_F(DesktopKeyFile, ProgramsMakingItAtTheSameMomentAllGetTheOneThatWasFirst) {
  constexpr int programs = 6;
  int start[2], results[2];
  ASSERT_EQ(::pipe(start), 0);
  ASSERT_EQ(::pipe(results), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < programs; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(start[1]);
      char go;
      (void)::read(start[0], &go, 1);  // returns once the test closes its end: all start together
      auto key = DesktopKey::load_or_create(dir);
      std::string line = (key ? key->jwk() : "error: " + key.error().message) + "\n";
      (void)::write(results[1], line.data(), line.size());  // one short write: atomic on a pipe
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(start[0]);
  ::close(results[1]);
  ::close(start[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(results[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
    else if (errno != EINTR) break;
  }
  ::close(results[0]);
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  auto lines = testing::non_empty_lines(out);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(programs)) << out;
  auto kept = DesktopKey::load_or_create(dir);
  ASSERT_TRUE(kept) << kept.error().message;
  for (const auto& line : lines) EXPECT_EQ(line, kept->jwk());
  EXPECT_EQ(entries(), std::vector<std::string>{desktop_key_file});
}

}  // namespace
}  // namespace tavolet::pair
