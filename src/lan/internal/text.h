// Small text helpers of the pages' side.
#pragma once

#include <string>
#include <string_view>

namespace quarnel::lan {

// ASCII letters in lower case, as hosts and origins are compared.
std::string Lower(std::string_view s);

}  // namespace quarnel::lan
