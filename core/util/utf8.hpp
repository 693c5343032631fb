#pragma once
// Well-formed UTF-8 as RFC 3629 defines it: no overlong forms, no surrogates, nothing
// above U+10FFFF.
#include <cstddef>
#include <string_view>

namespace tavolet::utf8 {

bool valid(std::string_view bytes);
// The length of the longest well-formed start of `bytes`.
std::size_t valid_prefix(std::string_view bytes);

}  // namespace tavolet::utf8
