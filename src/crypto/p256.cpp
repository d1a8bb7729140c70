// P-256 points in their raw uncompressed form read as keys and written back, and the ECDH agreement
// between two P-256 keys.
#include "crypto/p256.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

namespace quarnel::crypto {

base::Result<KeyPtr> P256PublicKey(std::span<const std::uint8_t> point) {
  const base::Error not_a_point("the bytes are not a raw uncompressed point of P-256");
  // The length is tested first, so an empty span is never indexed. The first byte matters as well,
  // since the hybrid forms 6 and 7 are also 65 bytes long.
  if (point.size() != kP256PointSize || point[0] != 4) return not_a_point;
  KeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                        const_cast<std::uint8_t*>(point.data()), point.size()),
      OSSL_PARAM_construct_end()};
  // OpenSSL writes the new key through this plain pointer, and it gets its owner once the call has
  // succeeded.
  EVP_PKEY* made = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    return not_a_point;
  }
  KeyPtr key(made);
  // Reading the point checks it is on the curve already; the full check says so outright.
  KeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return not_a_point;
  return key;
}

base::Result<base::Bytes> P256Point(const EVP_PKEY* key) {
  base::Bytes out(kP256PointSize);
  std::size_t n = 0;
  // A key set to the compressed form would encode as 33 bytes starting with 2 or 3, so both the
  // length and the prefix are tested.
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(),
                                      out.size(), &n) != 1 ||
      n != kP256PointSize || out[0] != 4) {
    return base::Error("could not encode a P-256 key");
  }
  return out;
}

// The secret is the shared point's x coordinate as it stands, not yet derived into a key.
base::Result<base::Bytes> EcdhSecret(EVP_PKEY* own, EVP_PKEY* peer) {
  KeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
  base::Bytes out(kEcdhSecretSize);
  std::size_t n = out.size();
  // The order is fixed: the peer can be set only after the start, and deriving needs the peer,
  // whose curve must match.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1 || n != kEcdhSecretSize) {
    return base::Error("could not agree on a key");
  }
  return out;
}

}  // namespace quarnel::crypto
