// SHA-1 of a text, for the one place a protocol still asks for it: the accept key of a
// WebSocket handshake, a checksum of the client's key rather than a guard against forgery.
// Nothing that must resist a forger uses it. Any thread may call it.
#pragma once

#include <array>
#include <string_view>

namespace quarnel::crypto {

inline constexpr std::size_t kSha1Size = 20;

std::array<unsigned char, kSha1Size> Sha1(std::string_view text);

}  // namespace quarnel::crypto
