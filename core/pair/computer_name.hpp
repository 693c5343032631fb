#pragma once
// The computer's name as a phone shows it: PRETTY_HOSTNAME of /etc/machine-info when
// set, else the host name. Made fit to show (valid UTF-8, no control characters, see
// one_line) and cut to 64 bytes at a character boundary.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavolet::pair {

inline constexpr std::size_t computer_name_max_bytes = 64;

std::string computer_name();

// The same from given texts: the content of machine-info (nothing when it cannot be
// read) and the host name.
std::string computer_name_from(std::optional<std::string_view> machine_info, std::string_view host_name);

// The value of one variable in an environment-style file as systemd writes and reads
// machine-info: KEY=value lines, '#' and ';' comment lines, values unquoted (a
// backslash takes the next character literally), in "double quotes" (a backslash
// escapes " \ ` $ and a line break) or in 'single quotes' (taken literally), parts
// joined. The last assignment counts. Nothing when the variable is not assigned.
std::optional<std::string> environment_file_value(std::string_view text, std::string_view key);

}  // namespace tavolet::pair
