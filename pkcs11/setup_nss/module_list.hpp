#pragma once
// The PKCS#11 modules an NSS database lists, as `modutil -rawlist` prints them, and
// where a given library stands among them.
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavolet::setup_nss {

struct ListedModule {
  std::string name;
  std::string library;  // empty for NSS's own internal module

  bool operator==(const ListedModule&) const = default;
};

// One module per line, each a run of key=value pairs in NSS's syntax: a value is bare
// (up to the next blank) or enclosed in "…", '…', (…), {…}, […] or <…>, and a backslash
// takes the next character as it is. Lines without a name are left out.
std::vector<ListedModule> read_module_list(std::string_view rawlist);

// The library is listed already, under this name.
struct AlreadyListed {
  std::string name;
};
// The library is not listed, but the name is, with another library.
struct NameHeld {
  std::string library;
};
// Neither is listed.
struct NotListed {};
using Standing = std::variant<AlreadyListed, NameHeld, NotListed>;

// A listed library counts as the same when its path is the same or names the same file
// (a link to it, or merged /lib and /usr/lib).
Standing find_standing(const std::vector<ListedModule>& modules, std::string_view name,
                       const std::filesystem::path& library);

}  // namespace tavolet::setup_nss
