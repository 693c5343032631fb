// The service says why it cannot use devices.json: one error line at start-up, and
// nothing for a missing or valid file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/temp_home.hpp"

namespace tavolet {
namespace {

namespace fs = std::filesystem;
using namespace testing;

TEST(ServiceDevicesFile, UnusableFileIsReportedOnceAtStartUp) {
  const std::string valid =
      R"([{"device_id":"a","pc_name":"p","windows_public_key_jwk":"{}","qes_cert_der":[],"paired_at":0}])";
  struct Case {
    const char* what;
    std::optional<std::string> content;
    std::string line_part;  // empty: nothing logged
  };
  const Case cases[] = {
      {"missing", std::nullopt, ""},
      {"valid", valid, ""},
      {"text after the array", "[] x", "Cannot use devices.json: trailing characters at line 1 column 4"},
      {"byte-order mark", "\xEF\xBB\xBF" + valid, "Cannot use devices.json: begins with a byte-order mark"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempHome home;
    fs::create_directories(home.data_dir());
    if (c.content) std::ofstream(home.data_dir() / "devices.json", std::ios::binary) << *c.content;
    ChildOptions options;
    options.program = TAVOLET_SERVICE_BIN;
    options.env = service_environment(home.path());
    options.output_dir = home.path() / "run";
    ChildProcess service(options);
    ASSERT_TRUE(wait_for_listening(9001, service)) << service.stderr_text();
    service.kill();

    std::vector<std::string> lines;
    std::istringstream out(service.stdout_text());
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    if (c.line_part.empty()) {
      EXPECT_TRUE(lines.empty()) << service.stdout_text();
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << service.stdout_text();
    EXPECT_NE(lines[0].find("error"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.line_part), std::string::npos) << lines[0];
  }
}

}  // namespace
}  // namespace tavolet
