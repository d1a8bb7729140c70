// Building and signing the root, intermediate and leaf certificates: their names, extensions and
// name constraints, with the serial and the fields every certificate has from crypto.
#include "lanca/internal/profiles.h"

#include <openssl/x509v3.h>

#include "base/quote.h"
#include "base/time_text.h"
#include "base/trim_space.h"
#include "base/utf8.h"
#include "crypto/certificate_fields.h"

namespace quarnel::lanca::internal {

namespace {

constexpr std::string_view kOrganisation = "Quarnel";
// The limit counts kept characters, not bytes: forty characters of four bytes each take 160 bytes.
constexpr std::size_t kNameChars = 40;

// Everything under the authority stays on this PC's own names and the private ranges.
constexpr const char* kNameConstraints =
    "critical,permitted;DNS:localhost,permitted;IP:127.0.0.0/255.0.0.0,"
    "permitted;IP:10.0.0.0/255.0.0.0,permitted;IP:172.16.0.0/255.240.0.0,"
    "permitted;IP:192.168.0.0/255.255.0.0";

}  // namespace

// Gives the suffix the common names end with, brackets and leading space included, so callers
// append it as it is. "Till", a tab and "A" give " (TillA)".
std::string CleanName(std::string_view name) {
  const std::string_view trimmed = base::TrimSpace(name);
  std::string kept;
  std::size_t count = 0;
  for (std::size_t i = 0; i < trimmed.size() && count < kNameChars;) {
    const base::DecodedRune d = base::DecodeRune(trimmed.substr(i));
    // A byte that is not UTF-8 is dropped like a control character: the entry stays UTF-8.
    if (d.valid && base::IsPrint(d.rune)) {
      kept += trimmed.substr(i, d.width);
      ++count;
    }
    // Dropped characters are stepped over too, but they leave `count` alone, so they use up none
    // of the forty.
    i += d.width;
  }
  // A name with nothing left gives no suffix at all, not an empty pair of brackets.
  return kept.empty() ? std::string() : " (" + kept + ")";
}

// The day in UTC, which can differ from the local one: 2026-12-15T10:00:00Z gives "2026-12-15".
std::string Date(base::WallTime t) { return base::FormatRfc3339Utc(t).substr(0, 10); }

// A null `issuer` makes a self-signed certificate, and `issuer_key` must then be the subject's own
// key. Once a step fails, `ok` keeps the later ones from running, and the handle frees the
// half-built certificate on return.
base::Result<crypto::X509Ptr> Sign(const Profile& profile, EVP_PKEY* subject_key,
                                   const X509* issuer, EVP_PKEY* issuer_key) {
  crypto::X509Ptr cert(X509_new());
  if (cert == nullptr) return crypto::OpenSslError("out of memory");
  X509* c = cert.get();
  // Version 3 is needed because every kind gets extensions below.
  bool ok = X509_set_version(c, X509_VERSION_3) == 1 && crypto::SetRandomSerial(c) &&
            ASN1_TIME_set(X509_getm_notBefore(c), base::WallClock::to_time_t(profile.not_before)) &&
            ASN1_TIME_set(X509_getm_notAfter(c), base::WallClock::to_time_t(profile.not_after)) &&
            X509_set_pubkey(c, subject_key) == 1;
  // This pointer belongs to the certificate: the entries go straight into it and it must not be
  // freed.
  X509_NAME* subject = X509_get_subject_name(c);
  // The intermediate's common name can reach 69 characters: `AddNameEntry` takes it whole.
  ok = ok && crypto::AddNameEntry(subject, NID_commonName, profile.common_name) &&
       crypto::AddNameEntry(subject, NID_organizationName, kOrganisation);
  if (profile.kind != Kind::kLeaf) {
    const std::string_view unit = profile.kind == Kind::kRoot ? kRootUnit : kIntermediateUnit;
    ok = ok && crypto::AddNameEntry(subject, NID_organizationalUnitName, unit);
  }
  // The name is copied here, so a root's subject must be complete by now or its issuer would
  // differ from it.
  ok = ok && X509_set_issuer_name(c, issuer != nullptr ? X509_get_subject_name(issuer) : subject);
  if (!ok) return crypto::OpenSslError("the certificate's fields cannot be set");

  // Key identifiers are worked out from the certificates themselves: "hash" reads the subject's
  // public key, set above, and "keyid" copies the signer's identifier.
  const X509* signer = issuer != nullptr ? issuer : c;
  const auto add = [&](int nid, const std::string& value) {
    ok = ok && crypto::AddExtension(c, signer, nid, value);
  };
  switch (profile.kind) {
    case Kind::kRoot:
    case Kind::kIntermediate:
      // The path length counts the CA certificates allowed below: one under the root, none under
      // the intermediate, which can therefore issue only leaves.
      add(NID_basic_constraints, profile.kind == Kind::kRoot ? "critical,CA:TRUE,pathlen:1"
                                                             : "critical,CA:TRUE,pathlen:0");
      add(NID_key_usage, "critical,keyCertSign,cRLSign");
      add(NID_ext_key_usage, "serverAuth");
      add(NID_name_constraints, kNameConstraints);
      add(NID_subject_key_identifier, "hash");
      if (profile.kind == Kind::kIntermediate) add(NID_authority_key_identifier, "keyid:always");
      break;
    case Kind::kLeaf: {
      add(NID_basic_constraints, "critical,CA:FALSE");
      add(NID_key_usage, "critical,digitalSignature");
      add(NID_ext_key_usage, "serverAuth");
      std::string names = "DNS:localhost";
      for (const Ipv4& ip : profile.ips) names += ",IP:" + netif::Dotted(ip);
      add(NID_subject_alt_name, names);
      // "always" makes this fail when the issuer has no subject key identifier, which is why both
      // CA kinds get one.
      add(NID_authority_key_identifier, "keyid:always");
      break;
    }
  }
  if (!ok) return crypto::OpenSslError("the certificate's extensions cannot be set");
  // Signing comes last because the signature covers every field and extension; a later change
  // would break it.
  if (X509_sign(c, issuer_key, EVP_sha256()) <= 0) return crypto::OpenSslError("signing failed");
  return cert;
}

}  // namespace quarnel::lanca::internal
