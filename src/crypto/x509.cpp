// Certificates and keys through OpenSSL: DER in and out, PKCS #8, a new P-256 key, validity times,
// and the error queue as an error's text.
#include "crypto/x509.h"

#include <openssl/asn1.h>
#include <openssl/ec.h>
#include <openssl/err.h>

#include <ctime>

namespace quarnel::crypto {

// ERR_get_error takes the oldest entry off this thread's queue and gives 0 once it is empty, so
// the causes read in the order they were raised.
base::Error OpenSslError(std::string_view context, std::string_view fallback) {
  std::string causes;
  while (const unsigned long e = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(e);
    if (!causes.empty()) causes += "; ";
    // ERR_reason_error_string gives null for a code without a registered text; the reason number
    // is then kept instead.
    causes += reason != nullptr ? reason : "error " + std::to_string(ERR_GET_REASON(e));
  }
  return base::Error(std::string(context) + ": " +
                     (causes.empty() ? std::string(fallback) : causes));
}

base::Result<KeyPtr> NewP256Key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (key == nullptr) return OpenSslError("a P-256 key could not be made");
  return key;
}

base::Result<X509Ptr> ParseCertificate(const Bytes& der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert == nullptr) return OpenSslError("the bytes are not a certificate", "empty");
  // d2i_X509 moved `p` past the bytes it read: a certificate of 800 bytes with 2 more behind it
  // leaves `p` at 800 of 802 and is refused.
  if (p != der.data() + der.size()) return base::Error("bytes follow the certificate");
  return cert;
}

Bytes CertificateDer(const X509* cert) {
  unsigned char* out = nullptr;
  // With `out` null OpenSSL allocates the buffer itself, so it is copied and then released with
  // OPENSSL_free.
  const int n = i2d_X509(cert, &out);
  // A failed encoding shows only as empty bytes, and its cause stays in the error queue.
  if (n <= 0) return {};
  Bytes der(out, out + n);
  OPENSSL_free(out);
  return der;
}

base::Result<Bytes> Pkcs8Der(const EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  if (info == nullptr) return OpenSslError("the key cannot be written as PKCS #8");
  unsigned char* out = nullptr;
  const int n = i2d_PKCS8_PRIV_KEY_INFO(info, &out);
  // Released before `n` is looked at, so that the failure path does not leak it.
  PKCS8_PRIV_KEY_INFO_free(info);
  if (n <= 0) return OpenSslError("the key cannot be written as PKCS #8");
  Bytes der(out, out + n);
  // The buffer holds the private key, so it is wiped before it is freed; the copy in `der` is the
  // caller's to protect.
  OPENSSL_clear_free(out, static_cast<std::size_t>(n));
  return der;
}

base::Result<KeyPtr> ParsePkcs8(const Bytes& der) {
  const unsigned char* p = der.data();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (info == nullptr) return OpenSslError("the bytes are not a PKCS #8 key", "empty");
  // The new key does not take over `info`, which is freed whether or not the conversion worked.
  KeyPtr key(EVP_PKCS82PKEY(info));
  PKCS8_PRIV_KEY_INFO_free(info);
  if (key == nullptr) return OpenSslError("the PKCS #8 key cannot be used");
  return key;
}

namespace {

base::WallTime timeOf(const ASN1_TIME* t) {
  std::tm tm{};
  // The null test has to come first: ASN1_TIME_to_tm turns a null time into the current one. An
  // unreadable time also ends as kZeroTime, so callers cannot tell the two apart.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return base::kZeroTime;
  // The fields are in UTC, hence timegm; mktime would shift them by the local offset.
  return base::WallClock::from_time_t(::timegm(&tm));
}

}  // namespace

base::WallTime NotBefore(const X509* cert) { return timeOf(X509_get0_notBefore(cert)); }
base::WallTime NotAfter(const X509* cert) { return timeOf(X509_get0_notAfter(cert)); }

}  // namespace quarnel::crypto
