// AES-256-GCM sealing and opening with a 12-byte nonce and a 16-byte tag after the ciphertext, the
// deciphered bytes wiped when the box does not open.
#include "crypto/aes_gcm.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <limits>

#include "crypto/handles.h"

namespace quarnel::crypto {

namespace {

enum class Way { kSeal, kOpen };

bool fitsInt(std::span<const std::uint8_t> bytes) {
  return bytes.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max());
}

// A context keyed for one box, the associated data already taken; none when OpenSSL fails.
CipherCtxPtr keyedContext(Way way, std::span<const std::uint8_t> key,
                          std::span<const std::uint8_t> nonce,
                          std::span<const std::uint8_t> additional) {
  const auto init = way == Way::kSeal ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  const auto update = way == Way::kSeal ? EVP_EncryptUpdate : EVP_DecryptUpdate;
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  if (!ctx || !fitsInt(additional) ||
      init(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kAesGcmNonceSize),
                          nullptr) != 1 ||
      init(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      (!additional.empty() && update(ctx.get(), nullptr, &n, additional.data(),
                                     static_cast<int>(additional.size())) != 1)) {
    return nullptr;
  }
  return ctx;
}

base::Status checkSizes(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce) {
  if (key.size() != kAesGcmKeySize) return base::Error("an AES-256 key is 32 bytes");
  if (nonce.size() != kAesGcmNonceSize) return base::Error("an AES-GCM nonce is 12 bytes");
  return base::OkStatus();
}

}  // namespace

base::Result<base::Bytes> SealAesGcm(std::span<const std::uint8_t> key,
                                     std::span<const std::uint8_t> nonce,
                                     std::span<const std::uint8_t> plain,
                                     std::span<const std::uint8_t> additional) {
  QUARNEL_RETURN_IF_ERROR(checkSizes(key, nonce));
  CipherCtxPtr ctx = keyedContext(Way::kSeal, key, nonce, additional);
  base::Bytes box(plain.size() + kAesGcmTagSize);
  int n = 0;
  int last = 0;
  if (!ctx || !fitsInt(plain) ||
      (!plain.empty() && EVP_EncryptUpdate(ctx.get(), box.data(), &n, plain.data(),
                                           static_cast<int>(plain.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), box.data() + n, &last) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAesGcmTagSize),
                          box.data() + plain.size()) != 1) {
    ERR_clear_error();
    return base::Error("the cipher failed");
  }
  return box;
}

base::Result<std::optional<base::Bytes>> OpenAesGcm(std::span<const std::uint8_t> key,
                                                    std::span<const std::uint8_t> nonce,
                                                    std::span<const std::uint8_t> box,
                                                    std::span<const std::uint8_t> additional) {
  QUARNEL_RETURN_IF_ERROR(checkSizes(key, nonce));
  if (box.size() < kAesGcmTagSize) return std::optional<base::Bytes>();
  const std::span<const std::uint8_t> sealed = box.first(box.size() - kAesGcmTagSize);
  // OpenSSL only reads the tag, whatever the ctrl's signature says.
  auto* tag = const_cast<std::uint8_t*>(box.data() + sealed.size());
  CipherCtxPtr ctx = keyedContext(Way::kOpen, key, nonce, additional);
  base::Bytes plain(sealed.size());
  // What was deciphered before a failure, OpenSSL's own or the tag's, is not known to be the
  // sealer's text: it is wiped, neither handed back nor left in the memory given back.
  auto wipe = [&] {
    OPENSSL_cleanse(plain.data(), plain.size());
    ERR_clear_error();
  };
  int n = 0;
  int last = 0;
  if (!ctx || !fitsInt(sealed) ||
      (!sealed.empty() && EVP_DecryptUpdate(ctx.get(), plain.data(), &n, sealed.data(),
                                            static_cast<int>(sealed.size())) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAesGcmTagSize), tag) !=
          1) {
    wipe();
    return base::Error("the cipher failed");
  }
  if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &last) != 1) {
    wipe();
    return std::optional<base::Bytes>();
  }
  return std::optional<base::Bytes>(std::move(plain));
}

}  // namespace quarnel::crypto
