#pragma once
// Makes the user's NSS database (~/.pki/nssdb, where LibreOffice, Okular and pdfsig
// can find it) hold the Tavolet PKCS#11 module: creates the folder (readable by its
// owner only) and a database without a password when there is none, and registers the
// module as "Tavolet" unless it is registered already. NSS's own tools do the work.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/util/error.hpp"

namespace tavolet::setup_nss {

inline constexpr std::string_view module_name = "Tavolet";

struct Setup {
  std::filesystem::path home;
  std::filesystem::path module;  // the installed libtavolet-pkcs11.so
};

// <home>/.pki/nssdb
std::filesystem::path database_folder(const std::filesystem::path& home);

// Each thing done, or found already done, is passed to `say` as one line. A module
// registered with the same library (under any name) is left as it is; "Tavolet"
// registered with another library is replaced. On an error nothing after the failed
// step is done.
Result<void> set_up(const Setup& setup, const std::function<void(const std::string&)>& say);

}  // namespace tavolet::setup_nss
