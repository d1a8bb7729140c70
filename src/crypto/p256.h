// P-256 public keys as raw uncompressed points, and ECDH between two P-256 keys, for every
// package that agrees on a key with a peer (the pages' sealed sessions). A new P-256 key is
// `NewP256Key` (x509.h). Pure functions: any thread may call them with keys it holds.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <span>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/handles.h"

namespace quarnel::crypto {

// 0x04, then the two coordinates of 32 bytes.
inline constexpr std::size_t kP256PointSize = 65;
inline constexpr std::size_t kEcdhSecretSize = 32;

// The public key of a raw uncompressed point; an error for another length or form, or a point
// that is not on the curve.
base::Result<KeyPtr> P256PublicKey(std::span<const std::uint8_t> point);
// The raw uncompressed point of a P-256 key.
base::Result<base::Bytes> P256Point(const EVP_PKEY* key);
// The 32-byte ECDH secret of `own` (private) and `peer` (public).
base::Result<base::Bytes> EcdhSecret(EVP_PKEY* own, EVP_PKEY* peer);

}  // namespace quarnel::crypto
