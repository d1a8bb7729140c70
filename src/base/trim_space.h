// Trimming white space as Go's strings.TrimSpace does: the Unicode white space characters
// (the ASCII ones, U+0085, U+00A0 and the space separators, line and paragraph separators) at
// both ends. A pure function.
#pragma once

#include <string_view>

namespace quarnel::base {

// Whether `r` is white space in Unicode's sense.
bool IsSpace(char32_t r);

// `s` without the white space at its ends; a view into `s`.
std::string_view TrimSpace(std::string_view s);

}  // namespace quarnel::base
