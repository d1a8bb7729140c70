// The conversions the bridge's certificates and keys need, for every package that holds one:
// DER in and out, PKCS #8, a new P-256 key, validity times, and OpenSSL's error queue as text.
// Pure functions: any thread may call them; what they give is owned by the caller.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "crypto/handles.h"

namespace quarnel::crypto {

using base::Bytes;

// `context` followed by ": " and the texts OpenSSL queued (or `fallback` when it queued none);
// the queue is emptied.
base::Error OpenSslError(std::string_view context, std::string_view fallback = "unknown cause");

// A new P-256 key.
base::Result<KeyPtr> NewP256Key();

// A certificate from its DER bytes; the whole input must be one certificate.
base::Result<X509Ptr> ParseCertificate(const Bytes& der);
Bytes CertificateDer(const X509* cert);

// A private key as PKCS #8 DER, and back.
base::Result<Bytes> Pkcs8Der(const EVP_PKEY* key);
base::Result<KeyPtr> ParsePkcs8(const Bytes& der);

// The validity bounds of a certificate.
base::WallTime NotBefore(const X509* cert);
base::WallTime NotAfter(const X509* cert);

}  // namespace quarnel::crypto
