// The comparison of secrets and keys, for every package that holds one: it takes as long for
// every pair of the same length, so its time does not tell where two inputs part. Any thread
// may call it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace quarnel::crypto {

// Equal length, then every byte, with no early exit.
bool SameBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
// The same for texts (a token as it came in a header).
bool SameBytes(std::string_view a, std::string_view b);

}  // namespace quarnel::crypto
