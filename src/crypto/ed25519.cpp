// Ed25519 keys through OpenSSL: a new pairing key, the pairing key from its 64-byte form, public
// keys from their raw bytes and back, signing and checking.
#include "crypto/ed25519.h"

#include <openssl/err.h>

#include "crypto/x509.h"

namespace quarnel::crypto {

namespace {

// An Ed25519 seed and its public half are both 32 bytes, so this is the length of either half and
// the offset of the second: bytes 0 to 31 hold the seed, 32 to 63 the public half.
constexpr std::size_t kSeedSize = 32;

}  // namespace

base::Result<base::Bytes> NewPairingKey() {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return base::Error("could not make an Ed25519 key");
  base::Bytes out(2 * kSeedSize);
  std::size_t seed_len = kSeedSize;
  std::size_t public_len = kSeedSize;
  // Each length goes in as the room for its half and comes back as the bytes written, so a short
  // read is an error rather than a key padded with the buffer's zeros.
  if (EVP_PKEY_get_raw_private_key(key.get(), out.data(), &seed_len) != 1 ||
      seed_len != kSeedSize ||
      EVP_PKEY_get_raw_public_key(key.get(), out.data() + kSeedSize, &public_len) != 1 ||
      public_len != kSeedSize) {
    return base::Error("could not read the Ed25519 key that was made");
  }
  return out;
}

base::Result<KeyPtr> PairingKey(std::span<const std::uint8_t> key64) {
  if (key64.size() != 2 * kSeedSize) return base::Error("the pairing key is not 64 bytes");
  KeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key64.data(), kSeedSize));
  if (key == nullptr) return OpenSslError("the pairing key cannot be used");
  // OpenSSL was given the seed alone and derived the public half from it. A stored half that
  // differs would name a key under which this key's signatures do not verify.
  const std::optional<PublicKey> pub = RawPublicKey(key.get());
  if (!pub || !SameBytes(*pub, key64.subspan(kSeedSize))) {
    return base::Error("the pairing key's public half does not belong to its seed");
  }
  return key;
}

base::Result<KeyPtr> Ed25519PublicKey(std::span<const std::uint8_t> raw) {
  if (raw.size() != PublicKey{}.size()) return base::Error("the public key is not 32 bytes");
  KeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
  if (key == nullptr) return OpenSslError("the public key cannot be used");
  return key;
}

std::optional<PublicKey> RawPublicKey(const EVP_PKEY* key) {
  // The kind is tested as well as the length, because an X25519 key also has 32 raw public bytes.
  if (key == nullptr || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) return std::nullopt;
  PublicKey out{};
  std::size_t n = out.size();
  if (EVP_PKEY_get_raw_public_key(key, out.data(), &n) != 1 || n != out.size()) {
    // The causes are dropped so that a later OpenSSL failure is not reported with them.
    ERR_clear_error();
    return std::nullopt;
  }
  return out;
}

std::optional<base::Bytes> SignEd25519(EVP_PKEY* key, std::string_view text) {
  DigestPtr md(EVP_MD_CTX_new());
  base::Bytes signature(kEd25519SignatureSize);
  std::size_t length = signature.size();
  // Ed25519 does its own hashing, so the digest is null and the whole text goes in with one call
  // instead of in pieces.
  if (key == nullptr || !md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(md.get(), signature.data(), &length,
                     reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1 ||
      length != kEd25519SignatureSize) {
    return std::nullopt;
  }
  return signature;
}

bool VerifyEd25519(EVP_PKEY* key, std::string_view text, std::span<const std::uint8_t> signature) {
  if (key == nullptr || signature.size() != kEd25519SignatureSize) return false;
  DigestPtr md(EVP_MD_CTX_new());
  // Only 1 means a match; errors may be negative, so a plain truth test would accept them.
  const bool ok =
      md != nullptr && EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key) == 1 &&
      EVP_DigestVerify(md.get(), signature.data(), signature.size(),
                       reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
  if (!ok) ERR_clear_error();
  return ok;
}

}  // namespace quarnel::crypto
