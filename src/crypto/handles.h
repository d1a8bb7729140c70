// Owning handles for the OpenSSL objects the bridge holds: certificates, keys, digest contexts
// and TLS contexts, one family for every package. Each frees its object through OpenSSL when
// it goes (freeing a key clears its secret parts before the memory is given back); none is
// shared, and a `std::shared_ptr` made from one frees it the same way. Any thread may use its
// own handles.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace quarnel::crypto {

struct OpenSslFree {
  void operator()(X509* cert) const { X509_free(cert); }
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(EVP_MD_CTX* digest) const { EVP_MD_CTX_free(digest); }
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

using X509Ptr = std::unique_ptr<X509, OpenSslFree>;
using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree>;
using DigestPtr = std::unique_ptr<EVP_MD_CTX, OpenSslFree>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, OpenSslFree>;

}  // namespace quarnel::crypto
