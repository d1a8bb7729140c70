// Owning handles for OpenSSL's certificate and key types, and the conversions the bridge's
// certificates need (DER in and out, PKCS #8, times, OpenSSL's error queue as text).
//
// Each handle frees its object when it goes; none is shared. Pure functions otherwise: any
// thread may call them.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "http/openssl_handles.h"

namespace quarnel::lanca {

using base::Bytes;

using http::KeyPtr;
using http::X509Ptr;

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
base::TimePoint NotBefore(const X509* cert);
base::TimePoint NotAfter(const X509* cert);

}  // namespace quarnel::lanca
