// POST /csc/v2/credentials/info on the real service: the stored certificate of each
// kind of key, the certificate details checked against what openssl prints, and the
// reader's and the endpoint's refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "core/util/base64.hpp"
#include "tests/support/certificates.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/temp_home.hpp"

namespace tavolet {
namespace {

namespace fs = std::filesystem;
using namespace testing;

constexpr uint16_t port = 9001;
constexpr std::string_view info_path = "/csc/v2/credentials/info";
const std::vector<uint8_t> garbage = {0x30, 0x03, 0x02, 0x01, 0x00, 0xff};

struct Device {
  std::string id;
  std::vector<uint8_t> der;
};

// "2024-05-12 08:00:00Z" (openssl's ISO 8601) as "20240512080000Z".
std::string generalized(std::string iso) {
  std::string out;
  for (char c : iso)
    if (c >= '0' && c <= '9') out += c;
  // The digits filter also dropped the input's own Z, so it is put back here.
  return out + "Z";
}

// Brings a serial number printed in whole bytes to the endpoint's form: "0ABC" becomes "ABC".
// Input made up of zeros alone has no first significant digit and gives "0" instead of an empty
// string.
std::string without_leading_zeros(const std::string& hex) {
  auto first = hex.find_first_not_of('0');
  return first == std::string::npos ? "0" : hex.substr(first);
}

// The certificates are made once and shared by the suite, while each test gets its own home
// directory and service process, so no test sees state left by another.
class CredentialInfo : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The values are picked for the checks on details: the names hold non-ASCII letters, an
    // ampersand and a comma that a DN has to escape, and the serial number has an odd count of hex
    // digits, so a leading zero shows up.
    p256 = make_certificate({.key = "P-256", .common_name = "Téléphone de Zoë", .organization = "Zoë & Co, Ltd",
                             .serial = 0x0abc});
    p384 = make_certificate({.key = "P-384", .common_name = "P-384 phone", .serial = 7});
    rsa = make_certificate({.key = "RSA-2048", .common_name = "RSA phone", .serial = 0x1234567890});
    other_p256 = make_certificate({.key = "P-256", .common_name = "Second phone of the same id"});
  }

  void SetUp() override {
    ASSERT_FALSE(wait_for_port(port, std::chrono::milliseconds(0))) << "127.0.0.1:9001 is already taken";
    // The list mixes usable certificates with bytes that do not parse and with none at all, and
    // repeats phone-p256 at the end with a different certificate. The order decides which of the
    // two answers.
    const std::vector<Device> devices = {
        {"phone-p256", p256}, {"phone-p384", p384}, {"phone-rsa", rsa},
        {"phone-garbage", garbage}, {"phone-empty", {}}, {"phone-p256", other_p256},
    };
    fs::create_directories(home.data_dir());
    std::string text;
    json::Writer w(text);
    w.begin_array();
    for (const auto& device : devices) {
      w.begin_object().key("device_id").string(device.id).key("pc_name").string("desk");
      w.key("windows_public_key_jwk").string("{}").key("qes_cert_der").begin_array();
      // The certificate is stored as a JSON array of numbers, not as text: the bytes 0x30 and 0xff
      // are written as 48 and 255.
      for (uint8_t byte : device.der) w.integer(uint64_t{byte});
      w.end_array().key("paired_at").integer(int64_t{1715500800}).end_object();
    }
    w.end_array();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the service starts.
    std::ofstream(home.data_dir() / "devices.json") << text;

    ChildOptions options;
    options.program = TAVOLET_SERVICE_BIN;
    options.env = service_environment(home.path());
    options.output_dir = home.path() / "run";
    service = std::make_unique<ChildProcess>(options);
    // Requests sent before the service listens would fail, so the tests begin only after this. On
    // failure the service's error output is shown.
    ASSERT_TRUE(wait_for_listening(port, *service)) << service->stderr_text();
  }

  std::optional<HttpResponse> info(std::string_view body, std::string_view content_type = "application/json") {
    return post(port, info_path, body, content_type);
  }

  // Builds the expected member with standard base64 and a list of exactly one certificate, with no
  // spaces, since callers compare it as text.
  static std::string certificate_member(const std::vector<uint8_t>& der) {
    return R"("certificates":[")" + base64::encode_standard(der) + R"("])";
  }

  static inline std::vector<uint8_t> p256, p384, rsa, other_p256;
  TempHome home;
  std::unique_ptr<ChildProcess> service;
};

TEST_F(CredentialInfo, DefaultOptionsGiveTheCertificateAndTheKeyExactly) {
  auto reply = info(R"({"credentialID":"phone-p256"})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->header("content-type"), "application/json");
  // The whole body is compared as text, which fixes the order of the members and the absence of
  // whitespace as well as the values.
  EXPECT_EQ(reply->body, R"({"SCAL":"1","auth":{"mode":"implicit"},"authMode":"implicit","cert":{)" +
                             certificate_member(p256) +
                             R"(},"key":{"algo":["1.2.840.10045.4.3.2"],"curve":"1.2.840.10045.3.1.7","len":256,)"
                             R"("status":"enabled"},"multisign":1})");
  EXPECT_EQ(service->stdout_text(), "") << "nothing is logged";
}

// "single", "chain" and null give the same result here, one certificate. The last case sends the
// request as an array, where the five fields are given by position and null stands for a default.
TEST_F(CredentialInfo, CertificatesOptionChoosesWhetherTheCertificateIsSent) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"credentialID":"phone-p256","certificates":"none"})", R"("cert":{})"},
      {R"({"credentialID":"phone-p256","certificates":"single"})", R"("cert":{)" + certificate_member(p256) + "}"},
      {R"({"credentialID":"phone-p256","certificates":"chain"})", R"("cert":{)" + certificate_member(p256) + "}"},
      {R"({"credentialID":"phone-p256","certificates":null})", R"("cert":{)" + certificate_member(p256) + "}"},
      {R"(["phone-p256","none",null,null,null])", R"("cert":{})"},
  };
  for (const auto& [body, cert] : cases) {
    SCOPED_TRACE(body);
    auto reply = info(body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    // The expected text includes the closing brace of "cert", so an unexpected extra member there
    // fails the match too.
    EXPECT_NE(reply->body.find(cert), std::string::npos) << reply->body;
  }
}

TEST_F(CredentialInfo, CertInfoMatchesWhatOpensslReports) {
  for (const auto* der : {&p256, &rsa}) {
    auto described = openssl_describe(*der, home.path());
    // Five entries are read below: subject, issuer, serial and the two dates. The subscript
    // operator of a map would create a missing one as an empty string, so the count is checked
    // first.
    ASSERT_EQ(described.size(), 5u);
    // The loop goes over pointers to the shared certificates, so comparing addresses is enough to
    // tell which device id belongs to the current one.
    const std::string id = der == &p256 ? "phone-p256" : "phone-rsa";
    auto reply = info(R"({"credentialID":")" + id + R"(","certInfo":true,"certificates":"none"})");
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200);
    auto value = json::parse_value(reply->body);
    ASSERT_TRUE(value) << reply->body;
    const json::Value* cert = value->find("cert");
    ASSERT_TRUE(cert);
    // A member that is absent or not a string becomes "<missing>", which makes the comparison fail
    // with a readable value instead of dereferencing null.
    auto member = [&](std::string_view name) {
      const json::Value* m = cert->find(name);
      return m && m->kind == json::Value::Kind::string ? m->string : std::string("<missing>");
    };
    EXPECT_EQ(member("subjectDN"), described["subject"]);
    EXPECT_EQ(member("issuerDN"), described["issuer"]);
    EXPECT_EQ(member("serialNumber"), without_leading_zeros(described["serial"]));
    EXPECT_EQ(member("validFrom"), generalized(described["notBefore"]));
    EXPECT_EQ(member("validTo"), generalized(described["notAfter"]));
    // Asking for details does not bring the certificate back: "none" still holds when certInfo is
    // true.
    EXPECT_EQ(cert->find("certificates"), nullptr);
  }
  // The members come in byte order of their names; UTF-8 is written as it is, the
  // DN's escaped comma as JSON escapes a backslash.
  auto reply = info(R"({"credentialID":"phone-p256","certInfo":true})");
  ASSERT_TRUE(reply);
  const auto& body = reply->body;
  // Searches for the name with its quotes and colon, so that the same word inside a value is not
  // taken for the member.
  auto at = [&](std::string_view name) { return body.find("\"" + std::string(name) + "\":"); };
  EXPECT_LT(at("certificates"), at("issuerDN"));
  EXPECT_LT(at("issuerDN"), at("serialNumber"));
  EXPECT_LT(at("serialNumber"), at("subjectDN"));
  EXPECT_LT(at("subjectDN"), at("validFrom"));
  EXPECT_LT(at("validFrom"), at("validTo"));
  EXPECT_NE(body.find(R"("serialNumber":"ABC")"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("subjectDN":"CN=Téléphone de Zoë,O=Zoë & Co\\, Ltd")"), std::string::npos) << body;
}

// The key is described from the certificate: an RSA key has a length but no curve. A device whose
// certificate cannot be read still gets status 200, with the key disabled, no algorithms and
// length 0.
TEST_F(CredentialInfo, EachKindOfKeyIsDescribed) {
  const std::pair<std::string, std::string> cases[] = {
      {"phone-p384", R"("key":{"algo":["1.2.840.10045.4.3.3"],"curve":"1.3.132.0.34","len":384,"status":"enabled"})"},
      {"phone-rsa", R"("key":{"algo":["1.2.840.113549.1.1.1"],"len":2048,"status":"enabled"})"},
      {"phone-garbage", R"("key":{"algo":[],"len":0,"status":"disabled"})"},
      {"phone-empty", R"("key":{"algo":[],"len":0,"status":"disabled"})"},
  };
  for (const auto& [id, key] : cases) {
    SCOPED_TRACE(id);
    auto reply = info(R"({"credentialID":")" + id + R"(","certInfo":true})");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_NE(reply->body.find(key), std::string::npos) << reply->body;
  }
  // Bytes that are not a certificate still go out as they are, without details.
  auto reply = info(R"({"credentialID":"phone-garbage","certInfo":true})");
  ASSERT_TRUE(reply);
  // The brace directly after the certificate list shows that no detail members were added.
  EXPECT_NE(reply->body.find(R"("cert":{)" + certificate_member(garbage) + "}"), std::string::npos) << reply->body;
}

// Two devices share this id with different certificates. The earlier one in devices.json answers,
// and the later one must not appear in the reply at all.
TEST_F(CredentialInfo, TheFirstDeviceOfAnIdentifierAnswers) {
  auto reply = info(R"({"credentialID":"phone-p256"})");
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->body.find(certificate_member(p256)), std::string::npos);
  EXPECT_EQ(reply->body.find(base64::encode_standard(other_p256)), std::string::npos);
}

TEST_F(CredentialInfo, RefusalsOfTheEndpointAndOfTheReader) {
  constexpr std::string_view d = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    std::string body;
    std::string content_type;
    int status;
    std::string text;
  };
  // Identifiers and option values are case-sensitive: "phone-P256" is unknown and "Single" is
  // invalid. Reader errors give the column where reading stopped. In {"certInfo":true} the missing
  // field is noticed at the closing brace, column 17, while the wrong type of "yes" is reported at
  // its closing quote, column 45.
  const Case cases[] = {
      {R"({"credentialID":"nobody"})", "application/json", 404, ""},
      {R"({"credentialID":"phone-P256"})", "application/json", 404, ""},
      {R"({"credentialID":"phone-p256","certificates":"Single"})", "application/json", 400, ""},
      {R"({"credentialID":"phone-p256","certificates":"all"})", "application/json", 400, ""},
      {R"({"credentialID":"phone-p256"})", "text/plain", 415, "Expected request with `Content-Type: application/json`"},
      {R"({"certInfo":true})", "application/json", 422, std::string(d) + "missing field `credentialID` at line 1 column 17"},
      {R"({"credentialID":"phone-p256","certInfo":"yes"})", "application/json", 422,
       std::string(d) + "certInfo: invalid type: string \"yes\", expected a boolean at line 1 column 45"},
      {R"(["phone-p256",null])", "application/json", 422,
       std::string(d) + "invalid length 2, expected struct CredentialInfoRequest with 5 elements at line 1 column 19"},
      {"true", "application/json", 422,
       std::string(d) + "invalid type: boolean `true`, expected struct CredentialInfoRequest at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + " as " + c.content_type);
    auto reply = info(c.body, c.content_type);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    // Compared in full, so the 404 and 400 replies must have an empty body.
    EXPECT_EQ(reply->body, c.text);
  }
  // The path exists for POST alone, so a GET gets 405 with the allowed method named, not 404.
  auto get = round_trip(port, make_request("GET", info_path, port));
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(get->header("allow"), "POST");
}

}  // namespace
}  // namespace tavolet
