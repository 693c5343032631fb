#pragma once
// Text from outside (a process name, a certificate's name) made safe for a
// notification body, which servers may render as markup: written as
// outside_text::shown() writes it (control, bidirectional and invisible characters and
// bytes that are not UTF-8 as escapes), with & < > escaped.
#include <string>
#include <string_view>

namespace tavolet::notify {

std::string escape_markup(std::string_view text);

}  // namespace tavolet::notify
