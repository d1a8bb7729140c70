// Small text helpers of the console package.
#pragma once

#include <string>
#include <string_view>

namespace quarnel::console {

// Without the blanks (space, tab, line ends) around it.
std::string_view TrimSpace(std::string_view s);
// ASCII lower case.
std::string Lower(std::string_view s);
// Whether `s` begins with `prefix`, ASCII case aside.
bool HasPrefixFold(std::string_view s, std::string_view prefix);

}  // namespace quarnel::console
