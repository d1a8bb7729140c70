#include "lan/internal/seal_crypto.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "base/base64.h"

namespace quarnel::lan {

namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr char kCurve[] = "P-256";

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* u8(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// A new GCM context keyed for one box in the given direction.
CipherCtx gcm(const base::Bytes& key, const base::Bytes& iv, std::string_view additional,
              bool seal) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  const auto init = seal ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  const auto update = seal ? EVP_EncryptUpdate : EVP_DecryptUpdate;
  if (!ctx || iv.size() != kIvBytes ||
      init(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kIvBytes), nullptr) !=
          1 ||
      init(ctx.get(), nullptr, nullptr, key.data(), iv.data()) != 1 ||
      update(ctx.get(), nullptr, &n, u8(additional), static_cast<int>(additional.size())) != 1) {
    return nullptr;
  }
  return ctx;
}

}  // namespace

base::Result<crypto::KeyPtr> newP256Key() {
  crypto::KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kCurve));
  if (!key) return base::Error("could not make a P-256 key");
  return key;
}

std::optional<crypto::KeyPtr> readPageKey(std::string_view text) {
  base::Result<base::Bytes> raw = base::Base64Decode(text, base::Base64::kUrlRaw);
  if (!raw.Ok() || raw->size() != kPointBytes || (*raw)[0] != 4) return std::nullopt;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, raw->data(), raw->size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* made = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    return std::nullopt;
  }
  crypto::KeyPtr key(made);
  // Reading the point checks it is on the curve already; the full check says so outright.
  PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return std::nullopt;
  return key;
}

base::Result<base::Bytes> rawPoint(const EVP_PKEY* key) {
  base::Bytes out(kPointBytes);
  std::size_t n = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(),
                                      out.size(), &n) != 1 ||
      n != kPointBytes || out[0] != 4) {
    return base::Error("could not encode a P-256 key");
  }
  return out;
}

base::Result<base::Bytes> sharedSecret(EVP_PKEY* own, EVP_PKEY* peer) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
  base::Bytes out(kKeyBytes);
  std::size_t n = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1 || n != kKeyBytes) {
    return base::Error("could not agree on a key with the page");
  }
  return out;
}

base::Result<base::Bytes> sessionKey(const base::Bytes& secret, std::string_view salt,
                                     std::string_view info) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                        const_cast<std::uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end()};
  base::Bytes out(kKeyBytes);
  if (!ctx || EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    return base::Error("could not derive the session key");
  }
  return out;
}

base::Result<base::Bytes> randomBytes(std::size_t n) {
  base::Bytes out(n);
  if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    return base::Error("the secure random source failed");
  }
  return out;
}

base::Result<Cipher> newAEAD(const base::Bytes& key) {
  if (key.size() != kKeyBytes) return base::Error("an AES-256 key is 32 bytes");
  return Cipher(key);
}

base::Result<base::Bytes> Cipher::Seal(const base::Bytes& iv, std::string_view plain,
                                       std::string_view additional) const {
  CipherCtx ctx = gcm(key_, iv, additional, true);
  base::Bytes out(plain.size() + kTagBytes);
  int n = 0;
  int last = 0;
  if (!ctx ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &n, u8(plain), static_cast<int>(plain.size())) !=
          1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &last) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          out.data() + plain.size()) != 1) {
    return base::Error("could not seal a box");
  }
  return out;
}

std::optional<std::string> Cipher::Open(const base::Bytes& iv, const base::Bytes& box,
                                        std::string_view additional) const {
  if (box.size() < kTagBytes) return std::nullopt;
  CipherCtx ctx = gcm(key_, iv, additional, false);
  const std::size_t length = box.size() - kTagBytes;
  std::string out(length, '\0');
  base::Bytes tag(box.end() - kTagBytes, box.end());
  int n = 0;
  int last = 0;
  if (!ctx ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, box.data(),
                        static_cast<int>(length)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                          tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &last) !=
          1) {
    return std::nullopt;
  }
  return out;
}

}  // namespace quarnel::lan
