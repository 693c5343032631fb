/*
 * Brings a user's NSS database to the point where it lists the given module, and can be run again
 * without harm. set_up first checks what it depends on, the module file and both tools, then
 * creates the folders and the database if they are missing. It lists the registered modules and
 * lets their standing decide between leaving, replacing and adding. Each step runs only if the one
 * before it succeeded, and nothing done earlier is rolled back on an error.
 */
#include "pkcs11/setup_nss/setup.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <variant>

#include "core/pair/text.hpp"
#include "pkcs11/setup_nss/module_list.hpp"
#include "pkcs11/setup_nss/nss_tool.hpp"

namespace tavolet::setup_nss {
namespace {

// Text from the database or a tool, shown on one line of a terminal.
std::string shown(std::string_view text) { return pair::one_line(text, 400); }

// The text is cut to one line before the quotes go on, so the closing quote is there however long
// the text is.
std::string in_quotes(std::string_view text) {
  std::string quoted(1, '"');
  quoted.append(shown(text)).push_back('"');
  return quoted;
}

// Creates the folder readable by its owner only; true when it was created, false when
// a folder was there already.
Result<bool> make_private_folder(const std::filesystem::path& folder) {
  // Trying mkdir first, with no check before it, leaves no gap in which another process could
  // create the folder unnoticed. The mode applies to a new folder only; one that exists keeps its
  // permissions.
  if (::mkdir(folder.c_str(), 0700) == 0) return true;
  // Saved at once because the stat below may overwrite errno, and the last message has to give
  // mkdir's reason.
  int error = errno;
  struct stat status {};
  // stat follows links, so a link to a folder is accepted as a folder.
  if (error == EEXIST && ::stat(folder.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) return false;
    return fail(folder.string() + " is there but is not a folder");
  }
  return fail("Cannot create the folder " + folder.string() + ": " + std::strerror(error));
}

// An NSS database: the SQLite files, or the older Berkeley DB ones, which NSS's
// programs convert when they open the folder.
bool holds_database(const std::filesystem::path& folder) {
  constexpr std::array files{"cert9.db", "key4.db", "cert8.db", "key3.db"};
  std::error_code error;
  for (const char* file : files) {
    // One file of the four is enough. A file that cannot be examined counts as absent.
    if (std::filesystem::exists(folder / file, error)) return true;
  }
  return false;
}

// Gives, for example, `what (exit status 1): output`; the colon is left out when the tool printed
// nothing.
std::string failure(std::string_view what, const ToolRun& run) {
  std::string text = std::string(what) + " (exit status " + std::to_string(run.status) + ")";
  std::string output = shown(run.output);
  if (!output.empty()) text += ": " + output;
  return text;
}

struct Tools {
  std::filesystem::path certutil;
  std::filesystem::path modutil;
};

Result<Tools> find_tools() {
  auto certutil = find_tool("certutil");
  if (!certutil) return std::unexpected(certutil.error());
  auto modutil = find_tool("modutil");
  if (!modutil) return std::unexpected(modutil.error());
  return Tools{*certutil, *modutil};
}

}  // namespace

std::filesystem::path database_folder(const std::filesystem::path& home) { return home / ".pki" / "nssdb"; }

Result<void> set_up(const Setup& setup, const std::function<void(const std::string&)>& say) {
  const std::filesystem::path& module = setup.module;
  std::error_code error;
  // This and the search for the tools come before the first change, so a missing module or tool
  // leaves the home folder untouched.
  if (!std::filesystem::is_regular_file(module, error)) {
    return fail("The Tavolet PKCS#11 module is not at " + module.string() +
                ", where this install of Tavolet put it: install Tavolet again");
  }
  auto tools = find_tools();
  if (!tools) return std::unexpected(tools.error());

  const std::filesystem::path folder = database_folder(setup.home);
  const std::string where = folder.string();
  // mkdir creates a single level, so the parent .pki has to exist before nssdb.
  auto pki = make_private_folder(folder.parent_path());
  if (!pki) return std::unexpected(pki.error());
  auto created = make_private_folder(folder);
  if (!created) return std::unexpected(created.error());
  if (*created) say("Created the folder " + where + " (readable by you only)");

  // The `sql:` prefix makes NSS's tools use the SQLite form of the database in that folder.
  const std::string database = "sql:" + where;
  if (holds_database(folder)) {
    say("Using the NSS database in " + where);
  } else {
    auto made = run_tool(tools->certutil, {"-N", "-d", database, "--empty-password"});
    if (!made) return std::unexpected(made.error());
    if (made->status != 0) return fail(failure("certutil could not create an NSS database in " + where, *made));
    say("Created an NSS database without a password in " + where);
  }

  auto listing = run_tool(tools->modutil, {"-dbdir", database, "-rawlist"});
  if (!listing) return std::unexpected(listing.error());
  if (listing->status != 0) return fail(failure("modutil could not list the modules of " + where, *listing));
  // The standing holds its own copies of the strings, so it outlives the temporary module list.
  Standing standing = find_standing(read_module_list(listing->output), module_name, module);

  if (const auto* listed = std::get_if<AlreadyListed>(&standing)) {
    // The name is mentioned only when it differs: a module listed as `Other` gives ` as "Other"`.
    std::string as = listed->name == module_name ? "" : " as " + in_quotes(listed->name);
    say("The module " + module.string() + " is registered in " + where + as + " already: nothing to change");
    return {};
  }
  // Points into `standing` and stays valid to the end of the function, where the messages still
  // need the old library's path.
  const auto* held = std::get_if<NameHeld>(&standing);
  if (held) {
    // The old entry has to go first, since the new one takes the same name. -force keeps modutil
    // from asking for confirmation, which nobody could answer with standard input at /dev/null.
    auto removed = run_tool(tools->modutil, {"-dbdir", database, "-force", "-delete", std::string(module_name)});
    if (!removed) return std::unexpected(removed.error());
    if (removed->status != 0) {
      return fail(failure("modutil could not remove the module \"Tavolet\" (" + shown(held->library) + ") from " + where,
                          *removed));
    }
  }
  auto added = run_tool(tools->modutil, {"-dbdir", database, "-force", "-add", std::string(module_name), "-libfile",
                                         module.string()});
  if (!added) return std::unexpected(added.error());
  if (added->status != 0) {
    std::string what = "modutil could not register " + module.string() + " in " + where;
    // By now the old entry is gone and is not put back, so the message tells the user about that
    // as well.
    if (held) what += " (the entry \"Tavolet\" that named " + shown(held->library) + " is removed)";
    return fail(failure(what, *added));
  }
  if (held) {
    say("Registered " + module.string() + " as \"Tavolet\" in " + where + ", in place of " + shown(held->library));
  } else {
    say("Registered " + module.string() + " as \"Tavolet\" in " + where);
  }
  return {};
}

}  // namespace tavolet::setup_nss
