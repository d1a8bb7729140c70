// Bytes as the bridge passes them around.
#pragma once

#include <cstdint>
#include <vector>

namespace quarnel::base {

using Bytes = std::vector<std::uint8_t>;

}  // namespace quarnel::base
