// The sealed session's key schedule and boxes over crypto's primitives: the page's raw P-256 point
// read as a key, the session key through HKDF-SHA256, and the AES-256-GCM boxes.
#include "lan/internal/seal_crypto.h"

#include <span>

#include "base/base64.h"
#include "crypto/hkdf.h"

namespace quarnel::lan {

namespace {

// A view of the same memory, not a copy: it is valid only as long as the text behind `s`.
std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Takes unpadded URL-safe base64. Text that does not decode and bytes that are not a P-256 public
// key both give nullopt, so the caller cannot tell the two apart.
std::optional<crypto::KeyPtr> readPageKey(std::string_view text) {
  base::Result<base::Bytes> raw = base::Base64Decode(text, base::Base64::kUrlRaw);
  if (!raw.Ok()) return std::nullopt;
  base::Result<crypto::KeyPtr> key = crypto::P256PublicKey(*raw);
  if (!key.Ok()) return std::nullopt;
  return std::move(*key);
}

// The tests pass the session id as salt and kSealLabel as info; both sides must pass the same, or
// their keys differ.
base::Result<base::Bytes> sessionKey(const base::Bytes& secret, std::string_view salt,
                                     std::string_view info) {
  return crypto::HkdfSha256(secret, salt, info, crypto::kAesGcmKeySize);
}

base::Result<Cipher> newAEAD(const base::Bytes& key) {
  if (key.size() != crypto::kAesGcmKeySize) return base::Error("an AES-256 key is 32 bytes");
  return Cipher(key);
}

// The caller brings the iv, which must not repeat under one key. `additional` is authenticated but
// not carried in the box.
base::Result<base::Bytes> Cipher::Seal(const base::Bytes& iv, std::string_view plain,
                                       std::string_view additional) const {
  base::Result<base::Bytes> box = crypto::SealAesGcm(key_, iv, bytesOf(plain), bytesOf(additional));
  if (!box.Ok()) return base::Error("could not seal a box");
  return box;
}

// A failed call and a box that does not verify both give nullopt; an empty plaintext gives an
// empty string.
std::optional<std::string> Cipher::Open(const base::Bytes& iv, const base::Bytes& box,
                                        std::string_view additional) const {
  base::Result<std::optional<base::Bytes>> opened =
      crypto::OpenAesGcm(key_, iv, box, bytesOf(additional));
  if (!opened.Ok() || !*opened) return std::nullopt;
  return std::string((*opened)->begin(), (*opened)->end());
}

}  // namespace quarnel::lan
