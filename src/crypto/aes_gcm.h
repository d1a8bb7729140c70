// AES-256-GCM, the one authenticated cipher of the bridge: the machine seal (`secret`) and the
// pages' sealed sessions (`lan`) both seal and open through these two functions. The rules of
// every box, whoever makes it:
//
// - The key is 32 bytes.
// - The nonce is 12 bytes, GCM's own size, used as the IV as it is. It must never come twice
//   under one key, so every box sealed gets a fresh random one: from `RandomBytes` for each
//   secret of the machine seal and each answer of a session, and the page's own for each
//   request it seals.
// - The tag is the whole 16 bytes and follows the ciphertext: a box, as these functions give
//   and take it, is the ciphertext, then the tag. Where the nonce travels belongs to the
//   caller's format: the machine seal writes it in front of the box, a sealed session sends it
//   in a field of its own.
// - The associated data is authenticated, not carried: a box opens only with the same bytes
//   (the machine seal has none; a session's names the session, the number and the way).
// - A box whose tag does not match, or whose opening OpenSSL fails, gives nothing back: no byte
//   of its text leaves `OpenAesGcm`, nor stays behind in the memory it frees.
//
// Pure functions: any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "base/error.h"

namespace quarnel::crypto {

inline constexpr std::size_t kAesGcmKeySize = 32;
inline constexpr std::size_t kAesGcmNonceSize = 12;
inline constexpr std::size_t kAesGcmTagSize = 16;

// The box of `plain`: its ciphertext (as long as the text), then the tag. An error when the key
// or the nonce is not of its size or OpenSSL fails.
base::Result<base::Bytes> SealAesGcm(std::span<const std::uint8_t> key,
                                     std::span<const std::uint8_t> nonce,
                                     std::span<const std::uint8_t> plain,
                                     std::span<const std::uint8_t> additional = {});

// The text sealed in `box`; none when the box does not open with this key, nonce and associated
// data (its tag does not match, or it is shorter than one). An error when the key or the nonce
// is not of its size or OpenSSL fails.
base::Result<std::optional<base::Bytes>> OpenAesGcm(std::span<const std::uint8_t> key,
                                                    std::span<const std::uint8_t> nonce,
                                                    std::span<const std::uint8_t> box,
                                                    std::span<const std::uint8_t> additional = {});

}  // namespace quarnel::crypto
