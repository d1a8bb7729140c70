// The sealed sessions' own forms over the primitives of `crypto`: the page's key as it comes
// ("pageKey"), the session key, and the session's cipher, AES-256-GCM under the session key with
// the rules of `crypto/aes_gcm.h`. A `Cipher` holds only its key and makes a fresh context per box,
// so one cipher may seal and open from any number of threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/aes_gcm.h"
#include "crypto/handles.h"
#include "crypto/p256.h"

namespace quarnel::lan {

// The protocol's name and version: the HKDF info of the session key and the first line of the
// seal's signed text. The pages use the same text.
inline constexpr std::string_view kSealLabel = "quarnel-pages-seal-1";

inline constexpr std::size_t kPointBytes = crypto::kP256PointSize;
inline constexpr std::size_t kIvBytes = crypto::kAesGcmNonceSize;
inline constexpr std::size_t kTagBytes = crypto::kAesGcmTagSize;
// "pageKey": strict URL-safe Base64 without fill of 65 bytes, the first 4, that form a point of
// P-256.
std::optional<crypto::KeyPtr> readPageKey(std::string_view text);
// HKDF-SHA256 of the ECDH secret with `salt` and `info`: the 32-byte key of a session's cipher.
base::Result<base::Bytes> sessionKey(const base::Bytes& secret, std::string_view salt,
                                     std::string_view info);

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
