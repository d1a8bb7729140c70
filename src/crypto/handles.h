// Owning handles for the OpenSSL objects the bridge holds: certificates and their requests,
// names and extensions, keys and their contexts, digest, cipher and key-derivation contexts,
// big numbers, curve groups and points, signatures, parameters, memory streams and TLS
// contexts, one family for every package. Each frees its object through OpenSSL when it goes
// (freeing a key clears its secret parts before the memory is given back); none is shared, and
// a `std::shared_ptr` made from one frees it the same way. Any thread may use its own handles.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace quarnel::crypto {

struct OpenSslFree {
  void operator()(X509* cert) const { X509_free(cert); }
  void operator()(X509_REQ* request) const { X509_REQ_free(request); }
  void operator()(STACK_OF(X509_EXTENSION) * extensions) const {
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
  }
  void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
  void operator()(EVP_MD_CTX* digest) const { EVP_MD_CTX_free(digest); }
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
  void operator()(BIGNUM* bn) const { BN_free(bn); }
  void operator()(EC_GROUP* group) const { EC_GROUP_free(group); }
  void operator()(EC_POINT* point) const { EC_POINT_free(point); }
  void operator()(ECDSA_SIG* sig) const { ECDSA_SIG_free(sig); }
  void operator()(OSSL_PARAM_BLD* build) const { OSSL_PARAM_BLD_free(build); }
  void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
  void operator()(BIO* bio) const { BIO_free(bio); }
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

using X509Ptr = std::unique_ptr<X509, OpenSslFree>;
using CertRequestPtr = std::unique_ptr<X509_REQ, OpenSslFree>;
using ExtensionsPtr = std::unique_ptr<STACK_OF(X509_EXTENSION), OpenSslFree>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, OpenSslFree>;
using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree>;
using KeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OpenSslFree>;
using DigestPtr = std::unique_ptr<EVP_MD_CTX, OpenSslFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, OpenSslFree>;
using KdfPtr = std::unique_ptr<EVP_KDF, OpenSslFree>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, OpenSslFree>;
using BignumPtr = std::unique_ptr<BIGNUM, OpenSslFree>;
using EcGroupPtr = std::unique_ptr<EC_GROUP, OpenSslFree>;
using EcPointPtr = std::unique_ptr<EC_POINT, OpenSslFree>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, OpenSslFree>;
using ParamBuildPtr = std::unique_ptr<OSSL_PARAM_BLD, OpenSslFree>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, OpenSslFree>;
using BioPtr = std::unique_ptr<BIO, OpenSslFree>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, OpenSslFree>;

}  // namespace quarnel::crypto
