// HMAC-SHA256, for every package that signs with a shared key (the tokens of the pages and the
// hub). Any thread may call it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/bytes.h"

namespace quarnel::crypto {

// The 32-byte HMAC-SHA256 of `text` under `key`; empty only when OpenSSL cannot make one, so a
// caller that compares it with a signature must refuse an empty one.
base::Bytes HmacSha256(std::span<const std::uint8_t> key, std::string_view text);

}  // namespace quarnel::crypto
