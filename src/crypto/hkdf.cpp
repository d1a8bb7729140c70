// HKDF with SHA-256 through OpenSSL's key derivation.
#include "crypto/hkdf.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "crypto/handles.h"

namespace quarnel::crypto {

base::Result<base::Bytes> HkdfSha256(std::span<const std::uint8_t> secret, std::string_view salt,
                                     std::string_view info, std::size_t size) {
  // A failed fetch gives a null context too, so the one test before deriving covers both steps.
  KdfPtr kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  KdfCtxPtr ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  // OpenSSL's parameters take pointers to non-const data, hence this writable array and the casts
  // below; the length 0 has the name measured up to its end.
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
  base::Bytes out(size);
  // HKDF gives at most 255 blocks of the digest, here 255 * 32 = 8160 bytes; a larger size ends in
  // this error.
  if (!ctx || EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    return base::Error("could not derive a key");
  }
  return out;
}

}  // namespace quarnel::crypto
