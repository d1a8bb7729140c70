// The ACME protocol's signed requests: ES256 signatures as raw r || s, the account key as a JWK and
// its thumbprint, the flattened JWS, and the dns-01 record's value.
#include "publicname/internal/jws.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>

#include <array>

#include "base/base64.h"
#include "base/json_writer.h"
#include "crypto/handles.h"
#include "crypto/sha256.h"
#include "crypto/x509.h"

namespace quarnel::publicname::internal {

namespace {

constexpr std::size_t kCoordinate = 32;  // bytes of a P-256 coordinate

std::string url64(std::span<const std::uint8_t> bytes) {
  return base::Base64Encode(bytes, base::Base64::kUrlRaw);
}
std::string url64(std::string_view text) { return base::Base64Encode(text, base::Base64::kUrlRaw); }

std::string sha256Url64(std::string_view text) {
  const std::array<unsigned char, crypto::kSha256Size> digest = crypto::Sha256(text);
  return url64(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

base::Result<std::string> coordinate(EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) {
    return crypto::OpenSslError("the account key's public half cannot be read");
  }
  crypto::BignumPtr bn(raw);
  base::Bytes out(kCoordinate);
  if (BN_bn2binpad(bn.get(), out.data(), static_cast<int>(out.size())) < 0) {
    return base::Error("the account key is not a P-256 key");
  }
  return url64(out);
}

}  // namespace

base::Result<std::string> jwk(EVP_PKEY* key) {
  QUARNEL_ASSIGN_OR_RETURN(const std::string x, coordinate(key, OSSL_PKEY_PARAM_EC_PUB_X));
  QUARNEL_ASSIGN_OR_RETURN(const std::string y, coordinate(key, OSSL_PKEY_PARAM_EC_PUB_Y));
  base::JsonWriter w({.escape_html = false});
  w.BeginObject().Key("crv").String("P-256").Key("kty").String("EC");
  w.Key("x").String(x).Key("y").String(y).EndObject();
  return w.Take();
}

base::Result<std::string> thumbprint(EVP_PKEY* key) {
  QUARNEL_ASSIGN_OR_RETURN(const std::string j, jwk(key));
  return sha256Url64(j);
}

base::Result<base::Bytes> signES256(EVP_PKEY* key, std::string_view input) {
  crypto::DigestPtr md(EVP_MD_CTX_new());
  std::size_t n = 0;
  if (md == nullptr || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1) {
    return crypto::OpenSslError("the request cannot be signed");
  }
  base::Bytes der(n);
  if (EVP_DigestSign(md.get(), der.data(), &n, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1) {
    return crypto::OpenSslError("the request cannot be signed");
  }
  // OpenSSL gives the DER form of the pair; JWS wants the two numbers side by side.
  const unsigned char* p = der.data();
  crypto::EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(n)));
  if (sig == nullptr) return crypto::OpenSslError("the request's signature cannot be read");
  base::Bytes raw(2 * kCoordinate);
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), kCoordinate) < 0 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + kCoordinate, kCoordinate) < 0) {
    return base::Error("the request's signature is not a P-256 signature");
  }
  return raw;
}

base::Result<std::string> signedRequest(EVP_PKEY* key, std::string_view kid, std::string_view nonce,
                                        std::string_view url, std::string_view payload) {
  base::JsonWriter head({.escape_html = false});
  head.BeginObject().Key("alg").String("ES256");
  if (kid.empty()) {
    QUARNEL_ASSIGN_OR_RETURN(const std::string j, jwk(key));
    head.Key("jwk").Raw(j);
  } else {
    head.Key("kid").String(kid);
  }
  head.Key("nonce").String(nonce).Key("url").String(url).EndObject();
  const std::string protected64 = url64(head.Text());
  const std::string payload64 = url64(payload);
  QUARNEL_ASSIGN_OR_RETURN(const base::Bytes signature,
                           signES256(key, protected64 + "." + payload64));
  base::JsonWriter w({.escape_html = false});
  w.BeginObject().Key("protected").String(protected64).Key("payload").String(payload64);
  w.Key("signature").String(url64(signature)).EndObject();
  return w.Take();
}

base::Result<std::string> dns01Value(EVP_PKEY* key, std::string_view token) {
  QUARNEL_ASSIGN_OR_RETURN(const std::string print, thumbprint(key));
  return sha256Url64(std::string(token) + "." + print);
}

}  // namespace quarnel::publicname::internal
