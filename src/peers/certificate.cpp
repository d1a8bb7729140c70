// Making the self-signed peer certificate from the pairing key, and reading the Ed25519 key of the
// certificate the other end presented.
#include "peers/internal/certificate.h"

#include <openssl/x509v3.h>

#include <ctime>
#include <string>

#include "crypto/certificate_fields.h"

namespace quarnel::peers {

namespace {

constexpr std::string_view kNamePrefix = "quarnel peer ";

// The subject, which also issues it. A bridge id of 64 bytes makes a common name of 77
// characters, which `AddNameEntry` takes whole.
bool setName(X509* cert, std::string_view common_name) {
  X509_NAME* name = X509_get_subject_name(cert);
  return crypto::AddNameEntry(name, NID_commonName, common_name) &&
         X509_set_issuer_name(cert, name) == 1;
}

// Ten calendar years on: the same month, day and time of day.
std::time_t tenYearsOn(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  tm.tm_year += 10;
  return ::timegm(&tm);
}

}  // namespace

base::Result<std::shared_ptr<const PeerCertificate>> certificate(
    std::string_view bridge_id, std::span<const std::uint8_t> key64, base::WallTime now) {
  auto cert = std::make_shared<PeerCertificate>();
  QUARNEL_ASSIGN_OR_RETURN(cert->key, crypto::PairingKey(key64));
  cert->x509.reset(X509_new());
  X509* c = cert->x509.get();
  if (c == nullptr) return crypto::OpenSslError("out of memory");
  if (!crypto::SetRandomSerial(c)) {
    return crypto::OpenSslError("the serial number could not be drawn");
  }
  const std::time_t made = base::WallClock::to_time_t(now);
  const bool ok = X509_set_version(c, X509_VERSION_3) == 1 &&
                  ASN1_TIME_set(X509_getm_notBefore(c), made - 3600) != nullptr &&
                  ASN1_TIME_set(X509_getm_notAfter(c), tenYearsOn(made)) != nullptr &&
                  X509_set_pubkey(c, cert->key.get()) == 1 &&
                  setName(c, std::string(kNamePrefix) + std::string(bridge_id)) &&
                  crypto::AddExtension(c, c, NID_key_usage, "critical,digitalSignature") &&
                  crypto::AddExtension(c, c, NID_ext_key_usage, "serverAuth,clientAuth");
  if (!ok) return crypto::OpenSslError("the certificate could not be filled in");
  // Ed25519 signs the message itself: no digest is named.
  if (X509_sign(c, cert->key.get(), nullptr) <= 0) {
    return crypto::OpenSslError("the certificate could not be signed");
  }
  cert->der = crypto::CertificateDer(c);
  QUARNEL_ASSIGN_OR_RETURN(base::Bytes pkcs8, crypto::Pkcs8Der(cert->key.get()));
  QUARNEL_ASSIGN_OR_RETURN(cert->tls, http::Certificate::FromDer({cert->der}, pkcs8));
  return std::shared_ptr<const PeerCertificate>(std::move(cert));
}

base::Result<crypto::PublicKey> keyOf(const std::vector<base::Bytes>& chain) {
  if (chain.size() != 1) return base::Error("a sibling presents one certificate, its own");
  auto x509 = crypto::ParseCertificate(chain.front());
  if (!x509.Ok()) return base::Error("the certificate cannot be read");
  const std::optional<crypto::PublicKey> key = crypto::RawPublicKey(X509_get0_pubkey(x509->get()));
  if (!key) return base::Error("the certificate's key is not an Ed25519 key");
  return *key;
}

}  // namespace quarnel::peers
