/*
 * Chooses a display name from two texts, machine-info content and a host name, and reduces it to
 * one short line. Reading the system is kept apart from the choice: computer_name gathers both
 * texts, and computer_name_from works on them alone. The parser under it walks its text once as a
 * state machine, collecting a key and a value and settling them at each line end that closes an
 * assignment.
 */
#include "core/pair/computer_name.hpp"

#include <limits.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>

#include "core/pair/text.hpp"

namespace tavolet::pair {
namespace {

// A carriage return counts as blank, so a file with CRLF line ends gives the same unquoted values.
// The newline is left out because it ends an assignment.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::optional<std::string> read_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // Only a read error gives nothing. An empty file gives an empty string, although inserting no
  // characters sets the fail bit on text.
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  // The last byte is held back and stays zero, so the name is terminated even when gethostname
  // cuts it short without a terminator.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace

std::optional<std::string> environment_file_value(std::string_view text, std::string_view wanted) {
  enum class State { pre_key, key, pre_value, value, value_escape, single_quoted, double_quoted, double_escape, comment, comment_escape };
  State state = State::pre_key;
  std::string key, value;
  // For A=a b followed by two blanks, value grows to 5 characters but value_end stops at 3, so
  // assign keeps "a b".
  std::size_t value_end = 0;  // the unquoted value's length without its trailing blanks
  std::optional<std::string> found;
  const auto assign = [&] {
    while (!key.empty() && blank(key.back())) key.pop_back();
    // A later assignment overwrites an earlier one, and an empty value is still found, unlike a
    // key that does not occur.
    if (key == wanted) found = value.substr(0, value_end);
    key.clear();
    value.clear();
    value_end = 0;
  };
  const auto add = [&](char c) {
    value.push_back(c);
    value_end = value.size();
  };
  for (char c : text) {
    switch (state) {
      case State::pre_key:
        if (c == '#' || c == ';') state = State::comment;
        else if (!blank(c) && c != '\n') {
          state = State::key;
          key.push_back(c);
        }
        break;
      case State::key:
        if (c == '\n') {
          key.clear();
          state = State::pre_key;
        } else if (c == '=') {
          state = State::pre_value;
        } else {
          key.push_back(c);
        }
        break;
      case State::pre_value:
        if (c == '\n') {
          assign();
          state = State::pre_key;
        } else if (c == '\'') {
          state = State::single_quoted;
        } else if (c == '"') {
          state = State::double_quoted;
        } else if (c == '\\') {
          state = State::value_escape;
        } else if (!blank(c)) {
          add(c);
          state = State::value;
        }
        break;
      case State::value:
        if (c == '\n') {
          assign();
          state = State::pre_key;
        } else if (c == '\\') {
          state = State::value_escape;
        } else if (blank(c)) {
          value.push_back(c);
        } else {
          add(c);
        }
        break;
      case State::value_escape:
        // An escaped newline joins two lines. An escaped blank goes through add, so it survives
        // the trimming at the end of the value.
        if (c != '\n') add(c);
        state = State::value;
        break;
      case State::single_quoted:
        // Going back to pre_value lets another quoted part follow: "a" "b" gives ab, the blank
        // between them dropped.
        if (c == '\'') state = State::pre_value;
        else add(c);
        break;
      case State::double_quoted:
        if (c == '"') state = State::pre_value;
        else if (c == '\\') state = State::double_escape;
        else add(c);
        break;
      case State::double_escape:
        if (c == '"' || c == '\\' || c == '`' || c == '$') {
          add(c);
        } else if (c != '\n') {
          // Before other characters the backslash is kept, so \n inside double quotes stays two
          // characters.
          add('\\');
          add(c);
        }
        state = State::double_quoted;
        break;
      case State::comment:
        if (c == '\\') state = State::comment_escape;
        else if (c == '\n') state = State::pre_key;
        break;
      case State::comment_escape:
        state = State::comment;
        break;
    }
  }
  // The last line may lack its newline. A key without '=' is dropped, while an unclosed quote
  // keeps what it has gathered.
  if (state != State::pre_key && state != State::key && state != State::comment && state != State::comment_escape)
    assign();
  return found;
}

std::string computer_name_from(std::optional<std::string_view> machine_info, std::string_view host) {
  std::string name;
  if (machine_info) name = one_line(environment_file_value(*machine_info, "PRETTY_HOSTNAME").value_or(""), SIZE_MAX);
  // Tested after one_line, so a pretty name with nothing left to show also gives way to the host
  // name.
  if (name.empty()) name = one_line(host, SIZE_MAX);
  std::string cut(cut_at_character(name, computer_name_max_bytes));
  while (!cut.empty() && cut.back() == ' ') cut.pop_back();
  return cut;
}

std::string computer_name() {
  auto machine_info = read_text("/etc/machine-info");
  return computer_name_from(machine_info ? std::optional<std::string_view>(*machine_info) : std::nullopt, host_name());
}

}  // namespace tavolet::pair
