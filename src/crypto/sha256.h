// SHA-256 of a text, from any thread, for every package.
#pragma once

#include <array>
#include <string_view>

namespace quarnel::crypto {

inline constexpr std::size_t kSha256Size = 32;

std::array<unsigned char, kSha256Size> Sha256(std::string_view text);

}  // namespace quarnel::crypto
