#pragma once
// Text from outside (a process name, a certificate's name) made safe for a
// notification body, which servers may render as markup: valid UTF-8 (other bytes
// become U+FFFD), control characters replaced by U+FFFD, and & < > escaped.
#include <string>
#include <string_view>

namespace tavolet::notify {

std::string escape_markup(std::string_view text);

}  // namespace tavolet::notify
