// SHA-256 of a text, from any thread.
#pragma once

#include <array>
#include <string_view>

namespace quarnel::fiscal {

inline constexpr std::size_t kSha256Size = 32;

std::array<unsigned char, kSha256Size> sha256(std::string_view text);

}  // namespace quarnel::fiscal
