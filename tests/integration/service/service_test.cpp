// tavolet-service as a whole: started as a child process with a private HOME.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/sad/sad_manager.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/temp_home.hpp"

namespace tavolet {
namespace {

namespace fs = std::filesystem;
using namespace testing;

constexpr uint16_t port = 9001;
constexpr std::string_view starting_line = "Tavolet service starting (daemon mode)";
constexpr std::string_view listening_line = "CSC API bridge listening on http://127.0.0.1:9001";
constexpr std::string_view info_body =
    R"({"authType":["implicit"],"description":"eIDAS 2.0 Qualified Electronic Signature via Tavolet","lang":"en-US","logo":"","methods":["credentials/list","credentials/authorize","signatures/signHash"],"name":"Tavolet QES","region":"EU","specs":"CSC_1.0.4.0"})";

std::vector<uint8_t> file_bytes(const fs::path& path) {
  std::string text = read_file(path);
  return {text.begin(), text.end()};
}

void write_bytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class Service : public ::testing::Test {
 protected:
  TempHome home;
  fs::path data_dir = home.data_dir();
  fs::path secret_file = data_dir / ".sad_secret";
  int runs = 0;

  std::unique_ptr<ChildProcess> start(EnvChanges changes = {}, std::optional<uid_t> uid = std::nullopt) {
    ChildOptions options;
    options.program = TAVOLET_SERVICE_BIN;
    options.env = service_environment(home.path());
    for (auto& [name, value] : changes) options.env[name] = value;
    options.output_dir = home.path() / ("run-" + std::to_string(++runs));
    options.uid = uid;
    options.gid = uid;
    return std::make_unique<ChildProcess>(options);
  }

  // Starts the service and waits until it accepts connections on 9001.
  std::unique_ptr<ChildProcess> start_serving(EnvChanges changes = {}) {
    auto service = start(std::move(changes));
    EXPECT_TRUE(wait_for_listening(port, *service))
        << "service did not start; stderr: " << service->stderr_text() << " stdout: " << service->stdout_text();
    return service;
  }

  void SetUp() override {
    ASSERT_FALSE(wait_for_port(port, std::chrono::milliseconds(0)))
        << "127.0.0.1:9001 is already taken by another process (see `ss -ltnp | grep 9001`)";
  }
};

TEST_F(Service, FirstStartCreatesTheDataDirectoryAndAnOwnerOnlySecretAndServesInfo) {
  ASSERT_FALSE(fs::exists(home.path() / ".local"));
  auto service = start_serving();

  EXPECT_TRUE(fs::is_directory(data_dir));
  struct stat st {};
  ASSERT_EQ(::stat(secret_file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(fs::exists(data_dir / "devices.json")) << "the device list is never created";

  auto reply = round_trip(port, make_request("GET", "/csc/v2/info", port));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->header("Content-Type"), "application/json");
  EXPECT_EQ(reply->body, info_body);

  EXPECT_TRUE(service->running());
  EXPECT_EQ(service->stdout_text(), "") << "the default filter admits errors only";
  EXPECT_EQ(service->stderr_text(), "");
}

TEST_F(Service, InfoLevelLogsStartingThenListening) {
  auto service = start_serving({{"SPDLOG_LEVEL", "info"}});
  std::string out;
  ASSERT_TRUE(eventually([&] {
    out = service->stdout_text();
    return out.find(listening_line) != std::string::npos;
  })) << out;
  auto starting = out.find(starting_line);
  ASSERT_NE(starting, std::string::npos) << out;
  EXPECT_LT(starting, out.find(listening_line));
  EXPECT_EQ(out.find("\x1b["), std::string::npos) << "NO_COLOR=1 turns colours off";
  std::string line = out.substr(out.rfind('\n', starting) + 1);
  line = line.substr(0, line.find('\n'));
  EXPECT_NE(line.find("info"), std::string::npos) << line;
  EXPECT_NE(line.find("service"), std::string::npos) << line;
}

class PortTaken : public Service {
 protected:
  int holder = -1;
  void SetUp() override {
    Service::SetUp();
    holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Connections of earlier tests may linger in TIME_WAIT on this port.
    int on = 1;
    ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 16), 0);
  }
  void TearDown() override { ::close(holder); }
};

TEST_F(PortTaken, ServiceEndsWithErrorAndStatusOne) {
  struct Case {
    std::optional<std::string> level;
    bool starting_logged;
  };
  for (const Case& c : {Case{std::nullopt, false}, Case{"info", true}}) {
    auto service = start({{"SPDLOG_LEVEL", c.level}});
    auto status = service->wait_for_exit();
    ASSERT_TRUE(status) << "still running with the port taken";
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 1);
    std::string err = service->stderr_text();
    EXPECT_TRUE(err.starts_with("Error: ")) << err;
    EXPECT_GT(err.size(), std::string("Error: \n").size()) << err;
    EXPECT_TRUE(err.ends_with("\n")) << err;
    std::string out = service->stdout_text();
    EXPECT_EQ(out.find(listening_line), std::string::npos) << out;
    EXPECT_EQ(out.find(starting_line) != std::string::npos, c.starting_logged) << out;
    if (!c.starting_logged) {
      EXPECT_EQ(out, "");
    }
  }
}

TEST_F(Service, SecretOfAnyOtherLengthIsReplacedAndThirtyTwoBytesAreKept) {
  struct Case {
    const char* what;
    std::vector<uint8_t> content;
    bool kept;
  };
  std::vector<uint8_t> counting(32);
  for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<uint8_t>(i * 37 + 1);
  const Case cases[] = {
      {"empty", {}, false},
      {"31 bytes", std::vector<uint8_t>(31, 0x42), false},
      {"33 bytes", std::vector<uint8_t>(33, 0x42), false},
      {"32 zero bytes", std::vector<uint8_t>(32, 0), true},
      {"32 bytes", counting, true},
  };
  fs::create_directories(data_dir);
  for (const auto& c : cases) {
    write_bytes(secret_file, c.content);
    // Bytes of another length are replaced whoever may read them; 32 are used when they are the user's alone.
    fs::permissions(secret_file, fs::perms(c.kept ? 0600 : 0644));
    {
      auto service = start_serving();
    }
    auto after = file_bytes(secret_file);
    EXPECT_EQ(after.size(), 32u) << c.what;
    if (!c.kept) {
      EXPECT_EQ(fs::status(secret_file).permissions(), fs::perms(0600)) << c.what << ": a rewritten secret is owner-only";
    }
    const size_t n = std::min(after.size(), c.content.size());
    if (c.kept) {
      EXPECT_EQ(after, c.content) << c.what;
    } else if (n > 0) {
      EXPECT_NE(std::vector<uint8_t>(after.begin(), after.begin() + n),
                std::vector<uint8_t>(c.content.begin(), c.content.begin() + n))
          << c.what << ": the new secret must be random, not the old bytes";
    }
  }
}

// What others could have read or written, or what a link points to, is never used or
// written: the service stops at once with what to do, and changes nothing.
TEST_F(Service, RefusesADataDirectoryOthersMayWriteAndASecretOthersMayReadOrBehindALink) {
  const fs::path elsewhere = home.path() / "elsewhere";
  const std::string link_reason =
      "it is a symbolic link: a secret is only read from a file of its own; put the file itself in its place";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"a data directory anyone may write", [&] { fs::permissions(data_dir, fs::perms(0777)); },
       "Error: The data directory " + data_dir.string() +
           " is writable by other users (permissions 0777): run chmod go-w " + data_dir.string() + "\n"},
      {"a secret others may read",
       [&] {
         write_bytes(secret_file, std::vector<uint8_t>(32, 7));
         fs::permissions(secret_file, fs::perms(0644));
       },
       "Error: Cannot use " + secret_file.string() + ": it is readable by other users (permissions 0644): run chmod 600 " +
           secret_file.string() + "\n"},
      {"a secret linked to a file elsewhere",
       [&] {
         write_bytes(elsewhere, std::vector<uint8_t>(32, 7));
         fs::permissions(elsewhere, fs::perms(0600));
         fs::create_symlink(elsewhere, secret_file);
       },
       "Error: Cannot use " + secret_file.string() + ": " + link_reason + "\n"},
      {"a secret linked to a missing file", [&] { fs::create_symlink(elsewhere, secret_file); },
       "Error: Cannot use " + secret_file.string() + ": " + link_reason + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data_dir);
    fs::remove(elsewhere);
    fs::create_directories(data_dir);
    c.arrange();
    const auto secret_before = fs::is_symlink(secret_file) || !fs::exists(secret_file) ? std::vector<uint8_t>{}
                                                                                        : file_bytes(secret_file);
    const bool elsewhere_before = fs::exists(elsewhere);
    auto service = start();
    auto status = service->wait_for_exit();
    ASSERT_TRUE(status) << "still running";
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 1);
    EXPECT_EQ(service->stderr_text(), c.error);
    EXPECT_EQ(service->stdout_text(), "");
    if (!secret_before.empty()) {
      EXPECT_EQ(file_bytes(secret_file), secret_before);
    }
    EXPECT_EQ(fs::exists(elsewhere), elsewhere_before) << "nothing made through the link";
    if (elsewhere_before) {
      EXPECT_EQ(file_bytes(elsewhere), std::vector<uint8_t>(32, 7));
    }
  }
}

// The service reads devices.json and keys its tokens with the secret in .sad_secret:
// a SAD from one run still validates under the same file after a restart.
TEST_F(Service, TokenIssuedBeforeRestartStillValidatesAfterIt) {
  fs::create_directories(data_dir);
  std::ofstream(data_dir / "devices.json")
      << R"([{"device_id":"phone-1","pc_name":"desk","windows_public_key_jwk":"{}","qes_cert_der":[],"paired_at":0}])";
  std::string token;
  {
    auto service = start_serving();
    auto reply = post(port, "/csc/v2/credentials/authorize", R"({"credentialID":"phone-1"})");
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200) << reply->body;
    auto body = json::parse_value(reply->body);
    ASSERT_TRUE(body) << reply->body;
    const json::Value* sad = body->find("SAD");
    ASSERT_TRUE(sad && sad->kind == json::Value::Kind::string) << reply->body;
    token = sad->string;
  }
  const auto secret_before = file_bytes(secret_file);
  auto service = start_serving();
  const auto secret_after = file_bytes(secret_file);
  EXPECT_EQ(secret_after, secret_before);
  ASSERT_EQ(secret_after.size(), 32u);
  auto checked = SadManager(secret_after).validate(token, "phone-1");
  EXPECT_TRUE(checked) << checked.error().message;

  // Replacing the secret (here: a 31-byte file is regenerated) invalidates it.
  service.reset();
  write_bytes(secret_file, std::vector<uint8_t>(31, 1));
  service = start_serving();
  auto refused = SadManager(file_bytes(secret_file)).validate(token, "phone-1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "SAD HMAC invalid");
}

TEST_F(Service, RegularFileAtTheDataDirectoryPathStillServes) {
  fs::create_directories(data_dir.parent_path());
  write_bytes(data_dir, {'x'});
  auto service = start_serving();
  auto reply = round_trip(port, make_request("GET", "/csc/v2/info", port));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, info_body);
  EXPECT_EQ(file_bytes(data_dir), std::vector<uint8_t>{'x'});
  EXPECT_EQ(service->stderr_text(), "");
}

// Runs as a user id that has no passwd entry, which only root can take.
class ServiceAsRoot : public Service {};

TEST_F(ServiceAsRoot, NoHomeDirectoryIsFatalBeforeAnyFileIsTouched) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run under a user id without a passwd entry";
  constexpr uid_t unknown_uid = 54321;
  ASSERT_EQ(::getpwuid(unknown_uid), nullptr) << "uid " << unknown_uid << " exists here";
  auto service = start({{"HOME", ""}, {"SPDLOG_LEVEL", "info"}}, unknown_uid);
  auto status = service->wait_for_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited);
  EXPECT_NE(status->code, 0);
  EXPECT_NE(status->code, 1) << "a fatal error, not a returned one";
  EXPECT_NE(status->code, 127) << "the binary could not be executed as uid " << unknown_uid;
  EXPECT_EQ(service->stderr_text(), "Cannot determine application data path\n");
  EXPECT_EQ(service->stdout_text().find(listening_line), std::string::npos);
}

}  // namespace
}  // namespace tavolet
