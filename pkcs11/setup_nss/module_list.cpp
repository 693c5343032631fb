/*
 * Turns a raw module listing into pairs of name and library, and tells whether a library or a name
 * is taken among them. read_module_list calls read_spec until the text is used up; read_spec
 * shortens the view it is given, so each call starts where the last one stopped. find_standing
 * then searches the resulting list.
 */
#include "pkcs11/setup_nss/module_list.hpp"

#include <optional>
#include <system_error>

namespace tavolet::setup_nss {
namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The character that closes a value opened by `c`, or nothing for a bare value.
std::optional<char> closing(char c) {
  switch (c) {
    case '"': return '"';
    case '\'': return '\'';
    case '(': return ')';
    case '{': return '}';
    case '[': return ']';
    case '<': return '>';
    default: return std::nullopt;
  }
}

// Reads one module spec's pairs from the start of `text`, up to the end of its line,
// and removes them from `text`.
ListedModule read_spec(std::string_view& text) {
  ListedModule module;
  std::size_t i = 0;
  auto at_end = [&] { return i >= text.size() || text[i] == '\n'; };
  while (!at_end()) {
    if (blank(text[i])) {
      ++i;
      continue;
    }
    std::size_t key_start = i;
    while (i < text.size() && text[i] != '=' && !blank(text[i])) ++i;
    std::string_view key = text.substr(key_start, i - key_start);
    // The key stopped at a blank or at the end of the text, and the outer loop deals with either.
    if (i >= text.size() || text[i] != '=') continue;  // a flag without a value
    ++i;
    std::optional<char> end = i < text.size() ? closing(text[i]) : std::nullopt;
    if (end) ++i;
    std::string value;
    // Only its closing character ends an enclosed value, so blanks, newlines and key=value text
    // inside it belong to the value. In `library= name="A B"` the bare library ends at once,
    // empty, and name becomes `A B`.
    for (; i < text.size(); ++i) {
      char c = text[i];
      if (c == '\\' && i + 1 < text.size()) {
        value.push_back(text[++i]);
        continue;
      }
      if (end ? c == *end : blank(c)) break;
      value.push_back(c);
    }
    if (end && i < text.size()) ++i;  // the closing character
    if (key == "name") module.name = std::move(value);
    if (key == "library") module.library = std::move(value);
  }
  // Taking the newline as well removes at least one character per call, even for an empty line,
  // which is what ends the loop in read_module_list.
  text.remove_prefix(i < text.size() ? i + 1 : text.size());
  return module;
}

bool same_library(const std::string& listed, const std::filesystem::path& library) {
  if (listed == library.native()) return true;
  std::error_code error;
  // equivalent reports an error when it cannot compare the files, for example when neither exists;
  // that counts as another library.
  return !listed.empty() && std::filesystem::equivalent(listed, library, error) && !error;
}

}  // namespace

std::vector<ListedModule> read_module_list(std::string_view rawlist) {
  std::vector<ListedModule> modules;
  while (!rawlist.empty()) {
    ListedModule module = read_spec(rawlist);
    if (!module.name.empty()) modules.push_back(std::move(module));
  }
  return modules;
}

Standing find_standing(const std::vector<ListedModule>& modules, std::string_view name,
                       const std::filesystem::path& library) {
  // The library is looked for in the whole list before the name is: listed under another name, it
  // counts as already listed even when a different library holds `name`.
  for (const auto& module : modules) {
    if (same_library(module.library, library)) return AlreadyListed{module.name};
  }
  for (const auto& module : modules) {
    if (module.name == name) return NameHeld{module.library};
  }
  return NotListed{};
}

}  // namespace tavolet::setup_nss
