// The signed requests of the ACME protocol: JWS in its flattened JSON form with ES256 (the
// signature is the raw pair r || s, 32 bytes each), the account key as a JWK, its RFC 7638
// thumbprint, and the dns-01 record's value. Internal to the package; pure functions, any
// thread (each call uses the key alone).
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace quarnel::publicname::internal {

// The public half of a P-256 key: {"crv":"P-256","kty":"EC","x":...,"y":...}, the members in
// the order the thumbprint hashes them.
base::Result<std::string> jwk(EVP_PKEY* key);

// The Base64url SHA-256 digest of `jwk`.
base::Result<std::string> thumbprint(EVP_PKEY* key);

// The ES256 signature of `input`: r || s, 64 bytes.
base::Result<base::Bytes> signES256(EVP_PKEY* key, std::string_view input);

// {"protected","payload","signature"} for `url`: the protected header names the key by `kid`
// (the account's address) or, while that is empty, carries its `jwk`. An empty `payload` is a
// POST-as-GET.
base::Result<std::string> signedRequest(EVP_PKEY* key, std::string_view kid, std::string_view nonce,
                                        std::string_view url, std::string_view payload);

// The TXT record's value for a dns-01 challenge's token: the Base64url SHA-256 digest of
// token + "." + thumbprint.
base::Result<std::string> dns01Value(EVP_PKEY* key, std::string_view token);

}  // namespace quarnel::publicname::internal
