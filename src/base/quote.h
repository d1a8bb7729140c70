// Quoting text as Go's %q does, for messages and log values.
#pragma once

#include <string>
#include <string_view>

namespace quarnel::base {

// Whether a character can be shown as it is: a letter, mark, number, punctuation or symbol of
// any script, or the ASCII blank (other spaces, controls and format characters cannot).
bool IsPrint(char32_t r);

// `s` in double quotes: `\"` and `\\`; \a \b \f \n \r \t \v; other control characters and
// each byte that is not part of valid UTF-8 as \xNN; other characters that cannot be shown as
// \uNNNN or \UNNNNNNNN (lower-case hex). Printable characters of any script stay as they are.
std::string Quote(std::string_view s);

}  // namespace quarnel::base
