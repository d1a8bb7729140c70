// The primitives of a sealed session, all through OpenSSL's EVP: short-lived P-256 keys and
// their raw uncompressed points, ECDH, the session key through HKDF-SHA256, and AES-256-GCM
// boxes. A `Cipher` holds only its key and makes a fresh context per box, so one cipher may
// seal and open from any number of threads at once.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/handles.h"

namespace quarnel::lan {

// The protocol's name and version: the HKDF info of the session key and the first line of the
// seal's signed text. The pages use the same text.
inline constexpr std::string_view kSealLabel = "quarnel-pages-seal-1";

inline constexpr std::size_t kPointBytes = 65;
inline constexpr std::size_t kIvBytes = 12;
inline constexpr std::size_t kTagBytes = 16;

// A fresh P-256 key pair from the secure random source.
base::Result<crypto::KeyPtr> newP256Key();
// "pageKey": strict URL-safe Base64 without fill of 65 bytes, the first 4, that form a point of
// P-256.
std::optional<crypto::KeyPtr> readPageKey(std::string_view text);
// The raw uncompressed point of a P-256 key (65 bytes).
base::Result<base::Bytes> rawPoint(const EVP_PKEY* key);
// The 32-byte ECDH secret of `own` (private) and `peer` (public).
base::Result<base::Bytes> sharedSecret(EVP_PKEY* own, EVP_PKEY* peer);
// HKDF-SHA256 of the secret with `salt` and `info`, 32 bytes.
base::Result<base::Bytes> sessionKey(const base::Bytes& secret, std::string_view salt,
                                     std::string_view info);
// Fresh bytes from the secure random source.
base::Result<base::Bytes> randomBytes(std::size_t n);

class Cipher {
 public:
  // The ciphertext followed by its 16-byte tag.
  base::Result<base::Bytes> Seal(const base::Bytes& iv, std::string_view plain,
                                 std::string_view additional) const;
  // None when the box does not open with this key, iv and additional data.
  std::optional<std::string> Open(const base::Bytes& iv, const base::Bytes& box,
                                  std::string_view additional) const;

 private:
  friend base::Result<Cipher> newAEAD(const base::Bytes& key);
  explicit Cipher(base::Bytes key) : key_(std::move(key)) {}
  base::Bytes key_;
};

// AES-256-GCM with the 32-byte key and the standard 12-byte iv.
base::Result<Cipher> newAEAD(const base::Bytes& key);

}  // namespace quarnel::lan
