// tavolet-setup-nss: registers this install's PKCS#11 module in the user's NSS database
// (~/.pki/nssdb), creating the folder and a database without a password when needed,
// and says what it did, one line per step. Run again, it changes nothing.
// Exit status: 0 done (or nothing to do), 1 failed (the reason on standard error),
// 2 used with arguments.
#include <cstdio>
#include <string>

#include "core/util/datadir.hpp"
#include "pkcs11/setup_nss/installed_module.hpp"
#include "pkcs11/setup_nss/setup.hpp"

namespace {

void say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int complain(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "Error: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char**) {
  if (argc > 1) {
    std::fputs("Usage: tavolet-setup-nss (no arguments)\n", stderr);
    return 2;
  }
  auto home = tavolet::datadir::home_directory();
  if (!home) return complain("No home folder is known: set HOME");
  auto module = tavolet::setup_nss::installed_module();
  if (!module) return complain(module.error().message);
  auto done = tavolet::setup_nss::set_up({.home = *home, .module = *module}, say);
  if (!done) return complain(done.error().message);
  return 0;
}
