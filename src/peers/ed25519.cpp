/*
 * Turns raw Ed25519 key bytes into OpenSSL keys and back, and signs and verifies text with them. A
 * private key arrives as 64 bytes, a 32-byte seed followed by its public half, and is accepted
 * only if the two belong together. Failures come back as an error, none or false.
 */
#include "peers/internal/ed25519.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <memory>

#include "http/ed25519.h"

namespace quarnel::peers {

namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

}  // namespace

base::Result<lanca::KeyPtr> privateKey(std::span<const std::uint8_t> key64) {
  if (key64.size() != 64) return base::Error("the pairing key is not 64 bytes");
  // Only the seed, bytes 0 to 31, goes in; OpenSSL derives the public half, which is compared
  // below.
  lanca::KeyPtr key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key64.data(), 32));
  if (key == nullptr) return lanca::OpenSslError("the pairing key cannot be used");
  const std::optional<PublicKey> pub = rawPublicKey(key.get());
  if (!pub || !sameKey(*pub, key64.subspan(32))) {
    return base::Error("the pairing key's public half does not belong to its seed");
  }
  return key;
}

base::Result<lanca::KeyPtr> publicKey(const PublicKey& raw) {
  lanca::KeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
  if (key == nullptr) return lanca::OpenSslError("the public key cannot be used");
  return key;
}

std::optional<PublicKey> rawPublicKey(const EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) return std::nullopt;
  PublicKey out{};
  std::size_t n = out.size();
  if (EVP_PKEY_get_raw_public_key(key, out.data(), &n) != 1 || n != out.size()) {
    // The error queue belongs to the thread, so entries left here could surface in a later,
    // unrelated check.
    ERR_clear_error();
    return std::nullopt;
  }
  return out;
}

base::Result<base::Bytes> sign(EVP_PKEY* key, std::string_view text) {
  std::optional<base::Bytes> signature = http::SignEd25519(key, text);
  if (!signature) return lanca::OpenSslError("the text could not be signed");
  return std::move(*signature);
}

bool verify(EVP_PKEY* key, std::string_view text, std::span<const std::uint8_t> signature) {
  if (signature.size() != 64) return false;
  MdCtxPtr md(EVP_MD_CTX_new());
  // No digest is named because Ed25519 does its own hashing. Only 1 means a match; a wrong
  // signature and an error both give another value.
  const bool ok = md != nullptr &&
                  EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestVerify(md.get(), signature.data(), signature.size(),
                                   reinterpret_cast<const unsigned char*>(text.data()),
                                   text.size()) == 1;
  if (!ok) ERR_clear_error();
  return ok;
}

bool sameKey(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // Sizes come first, as the comparison reads a.size() bytes from both.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quarnel::peers
