#pragma once
// Where this install put the PKCS#11 module. The path is configured with the install's
// folders: relative to the program's own folder when the module and the program are
// both under the prefix (so the path holds for any prefix the files are installed to,
// without building the program again), absolute otherwise.
#include <filesystem>

#include "core/util/error.hpp"

namespace tavolet::setup_nss {

Result<std::filesystem::path> installed_module();

}  // namespace tavolet::setup_nss
