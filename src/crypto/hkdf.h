// HKDF with SHA-256 (RFC 5869), for every package that derives a key from a shared secret (the
// sealed sessions' key). Any thread may call it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace quarnel::crypto {

// `size` bytes of HKDF-SHA256 (extract, then expand) of `secret` with `salt` and `info`.
base::Result<base::Bytes> HkdfSha256(std::span<const std::uint8_t> secret, std::string_view salt,
                                     std::string_view info, std::size_t size);

}  // namespace quarnel::crypto
