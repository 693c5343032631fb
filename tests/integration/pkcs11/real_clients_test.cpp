// Real client programs on the module as a user installs it (an uninstrumented copy, in
// ~/.local/lib/tavolet with a p11-kit module file in ~/.config/pkcs11/modules), against
// the real tavolet-service and the fake phone: OpenSC's pkcs11-tool, GnuTLS's p11tool
// through p11-kit, NSS's certutil, and poppler's pdfsig signing a PDF.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "service_with_phone.hpp"
#include "tests/support/child_process.hpp"

namespace tavolet {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Holds a non-ASCII letter and a space, so it tests UTF-8 handling and quoting wherever the
// clients show it or take it as an argument.
const std::string name = "Zoë Example";

struct ClientRun {
  bool ok = false;
  std::string out;  // standard output and error
};

// Each test gets a running service with one paired phone and a home directory with the module
// installed. Clients are child processes started through run(), so nothing of the module is loaded
// into the test itself.
class RealClients : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(testing::wait_for_port(9001, 0ms)) << "127.0.0.1:9001 is already taken";
    der = service.certificate(name);
    ASSERT_TRUE(service.start({{"phone-1", der}}));
    // The same path serves all clients: pkcs11-tool and NSS receive it directly, while p11tool
    // gets it from the module file written below.
    module = home() / ".local/lib/tavolet/libtavolet-pkcs11.so";
    fs::create_directories(module.parent_path());
    fs::copy_file(TAVOLET_PKCS11_PLAIN_MODULE, module);
    fs::create_directories(home() / ".config/pkcs11/modules");
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // client reads it.
    std::ofstream(home() / ".config/pkcs11/modules/tavolet.module") << "module: " << module.string() << "\n";
    // The certificate as the phone was paired with it, from which the openssl command later takes
    // the public key.
    std::ofstream(home() / "phone.der", std::ios::binary)
        .write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
  }

  const fs::path& home() const { return service.home(); }

  ClientRun run(const std::string& program, std::vector<std::string> args, std::chrono::seconds limit = 120s) {
    testing::ChildOptions options;
    options.program = program;
    // p11-kit reads no user configuration in a program running as root: a test run as
    // root runs its client in a user namespace of its own, where it is not root (to the
    // bridge it is still the same user).
    if (program == "/usr/bin/p11tool" && ::geteuid() == 0) {
      // The program becomes an argument of unshare: "p11tool --list-tokens" turns into "unshare -U
      // /usr/bin/p11tool --list-tokens". No user is mapped into the new namespace, so the client
      // does not see itself as root.
      args.insert(args.begin(), {"-U", program});
      options.program = "/usr/bin/unshare";
    }
    options.args = args;
    // A new directory for each run (run-1, run-2 and so on) keeps one client's output apart from
    // the next one's.
    options.output_dir = home() / ("run-" + std::to_string(++runs));
    options.env = testing::service_environment(home());
    testing::ChildProcess child(options);
    auto status = child.wait_for_exit(limit);
    // A client that yields no exit status counts as failed. Standard error follows all of standard
    // output, so the text does not show how the two were interleaved.
    return {status && status->success(), child.stdout_text() + child.stderr_text()};
  }
  ClientRun shell(const std::string& command) { return run("/bin/sh", {"-c", command}); }

  // An NSS database with the module added.
  std::string nss_database() {
    auto dir = home() / "nssdb";
    fs::create_directories(dir);
    // The "sql:" prefix picks the SQLite format of NSS databases; later commands must name the
    // database in the same way.
    const std::string db = "sql:" + dir.string();
    // The empty password and -force keep the two tools from waiting for input. EXPECT is used
    // because ASSERT cannot return from a function that has a result.
    EXPECT_TRUE(run("/usr/bin/certutil", {"-N", "-d", db, "--empty-password"}).ok);
    auto added = run("/usr/bin/modutil", {"-dbdir", db, "-add", "Tavolet", "-libfile", module.string(), "-force"});
    EXPECT_TRUE(added.ok) << added.out;
    return db;
  }

  testing::ServiceWithPhone service{"sign-full-length"};
  std::vector<uint8_t> der;
  fs::path module;
  int runs = 0;
};

TEST_F(RealClients, Pkcs11ToolListsTheTokenAndSignsADigestThatOpenSSLVerifies) {
  auto listed = run("/usr/bin/pkcs11-tool", {"--module", module.string(), "-L"});
  ASSERT_TRUE(listed.ok) << listed.out;
  EXPECT_NE(listed.out.find("token label        : " + name), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("token manufacturer : Tavolet"), std::string::npos) << listed.out;
  auto objects = run("/usr/bin/pkcs11-tool", {"--module", module.string(), "--token-label", name, "-O"});
  ASSERT_TRUE(objects.ok) << objects.out;
  for (const auto* expected : {"Certificate Object; type = X.509 cert", "Public Key Object; EC", "Private Key Object; EC"})
    EXPECT_NE(objects.out.find(expected), std::string::npos) << objects.out;

  // The steps are joined with &&, so the first failure ends the chain and its status reaches `ok`.
  // The single quotes hold the name together, as it contains a space. The openssl signature format
  // is DER, which `openssl dgst` needs; r||s would not verify. The public key comes from the
  // paired certificate, not from the module.
  auto signed_data = shell("cd '" + home().string() + "' && printf 'the document' > data && " +
                           "/usr/bin/pkcs11-tool --module '" + module.string() + "' --token-label '" + name +
                           "' --sign --mechanism ECDSA-SHA256 --signature-format openssl --input-file data "
                           "--output-file data.sig && "
                           "openssl x509 -inform DER -in phone.der -pubkey -noout > phone.pub && "
                           "openssl dgst -sha256 -verify phone.pub -signature data.sig data");
  ASSERT_TRUE(signed_data.ok) << signed_data.out << service.log();
  EXPECT_NE(signed_data.out.find("Verified OK"), std::string::npos) << signed_data.out;
}

TEST_F(RealClients, P11ToolFindsThePhoneThroughTheP11KitModuleFile) {
  // No module path is given here, so the token can appear only if p11-kit has read the module file
  // in the user's configuration.
  auto tokens = run("/usr/bin/p11tool", {"--list-tokens"});
  ASSERT_TRUE(tokens.ok) << tokens.out;
  EXPECT_NE(tokens.out.find("Label: " + name), std::string::npos) << tokens.out;
  EXPECT_NE(tokens.out.find("Manufacturer: Tavolet"), std::string::npos) << tokens.out;
  // The URI selects the token by both manufacturer and model, so the listing also confirms these
  // two fields.
  auto certificates = run("/usr/bin/p11tool", {"--list-all-certs", "pkcs11:manufacturer=Tavolet;model=Phone"});
  ASSERT_TRUE(certificates.ok) << certificates.out;
  EXPECT_NE(certificates.out.find("Label: " + name), std::string::npos) << certificates.out;
  EXPECT_NE(certificates.out.find("Type: X.509 Certificate (EC/ECDSA-SECP256R1)"), std::string::npos)
      << certificates.out;
}

TEST_F(RealClients, NssListsThePhonesCertificateAsAUserCertificate) {
  auto db = nss_database();
  // "-h all" includes the tokens of added modules; without it certutil would list the internal
  // database.
  auto listed = run("/usr/bin/certutil", {"-L", "-h", "all", "-d", db});
  ASSERT_TRUE(listed.ok) << listed.out;
  // NSS names a token's certificate "token:label". Both parts are the common name here, so it
  // appears twice.
  const auto line = listed.out.find(name + ":" + name);
  ASSERT_NE(line, std::string::npos) << listed.out;
  // The search starts at the certificate's entry. NSS shows "u" where it has found the matching
  // private key, so this covers the link between certificate and key as well.
  EXPECT_NE(listed.out.find("u,u,u", line), std::string::npos) << listed.out;
}

// Debian 12's poppler signs twice per attempt and gives up unless both ECDSA signatures
// have the same DER length, which is why the fixture's phone gives the longest form only.
TEST_F(RealClients, PdfsigSignsAPdfWithThePhoneAndFindsTheSignatureValid) {
  auto db = nss_database();
  const auto pdf = home() / "document.pdf";
  {
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>",
    };
    // The smallest PDF that will do is built as text, because its cross-reference table needs the
    // exact byte offset of each object.
    std::string text = "%PDF-1.7\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
      // The offset is taken before the object is appended. The first is 9, the length of the
      // header line, and object numbers start at 1 to match the references above.
      offsets.push_back(text.size());
      text += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const auto xref = text.size();
    // Four entries: the customary free entry 0 and the three objects.
    text += "xref\n0 4\n0000000000 65535 f \n";
    for (auto offset : offsets) {
      char entry[32];
      // A table entry must be exactly 20 bytes: ten digits, a space, five digits, a space, the
      // letter, a space and the line feed. Offset 9 gives "0000000009 00000 n ".
      std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
      text += entry;
    }
    text += "trailer\n<< /Size 4 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    std::ofstream(pdf, std::ios::binary) << text;
  }
  const auto signed_pdf = home() / "signed.pdf";
  // The nickname is the "token:label" form that NSS lists. The limit is raised to 300 s, as one
  // attempt can ask the phone for more than one signature.
  auto signing = run("/usr/bin/pdfsig", {"-add-signature", "-nssdir", db, "-nick", name + ":" + name, pdf.string(),
                                         signed_pdf.string()}, 300s);
  ASSERT_TRUE(signing.ok) << signing.out << service.log();
  // A second run reads the signed file from disk, so the verdict does not rest on what the signing
  // run reported.
  auto verified = run("/usr/bin/pdfsig", {"-nssdir", db, signed_pdf.string()});
  EXPECT_NE(verified.out.find("Signature is Valid"), std::string::npos) << verified.out;
}

}  // namespace
}  // namespace tavolet
