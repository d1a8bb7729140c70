#include "peers/internal/certificate.h"

#include <openssl/bn.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <string>

namespace quarnel::peers {

namespace {

constexpr std::string_view kNamePrefix = "quarnel peer ";

// A UTF8String of the whole name: OpenSSL's multibyte path refuses a common name over 64
// characters, and a bridge id of 64 bytes makes 77.
bool setName(X509* cert, std::string_view common_name) {
  X509_NAME* name = X509_get_subject_name(cert);
  return X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING,
                                    reinterpret_cast<const unsigned char*>(common_name.data()),
                                    static_cast<int>(common_name.size()), -1, 0) == 1 &&
         X509_set_issuer_name(cert, name) == 1;
}

bool setSerial(X509* cert) {
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_new(), BN_free);
  return bn != nullptr && BN_rand(bn.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
         BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

// Ten calendar years on: the same month, day and time of day.
std::time_t tenYearsOn(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  tm.tm_year += 10;
  return ::timegm(&tm);
}

bool addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const bool added = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return added;
}

}  // namespace

base::Result<std::shared_ptr<const PeerCertificate>> certificate(
    std::string_view bridge_id, std::span<const std::uint8_t> key64, base::TimePoint now) {
  auto cert = std::make_shared<PeerCertificate>();
  QUARNEL_ASSIGN_OR_RETURN(cert->key, crypto::PairingKey(key64));
  cert->x509.reset(X509_new());
  X509* c = cert->x509.get();
  if (c == nullptr) return crypto::OpenSslError("out of memory");
  if (!setSerial(c)) return crypto::OpenSslError("the serial number could not be drawn");
  const std::time_t made = base::Clock::to_time_t(now);
  const bool ok =
      X509_set_version(c, X509_VERSION_3) == 1 &&
      ASN1_TIME_set(X509_getm_notBefore(c), made - 3600) != nullptr &&
      ASN1_TIME_set(X509_getm_notAfter(c), tenYearsOn(made)) != nullptr &&
      X509_set_pubkey(c, cert->key.get()) == 1 &&
      setName(c, std::string(kNamePrefix) + std::string(bridge_id)) &&
      addExtension(c, NID_key_usage, "critical,digitalSignature") &&
      addExtension(c, NID_ext_key_usage, "serverAuth,clientAuth");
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
