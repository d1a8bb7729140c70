// The bridge's authority at work: signing a listener leaf for this PC's addresses, telling its own
// certificates from others, picking out stale roots, and the addresses a leaf may name.
#include "lanca/authority.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "lanca/internal/profiles.h"

namespace quarnel::lanca {

using internal::Ipv4;

namespace {

// The longest a leaf lasts, 90 days; `Leaf` shortens it when the intermediate ends sooner.
constexpr auto kLeafLife = std::chrono::hours(24 * 90);

// The exact bytes of one organisational unit equal `unit`.
bool hasUnit(const X509_NAME* name, std::string_view unit) {
  // The search starts after the index it is given, so -1 finds the first unit and each hit leads
  // to the next; a negative result ends it. A name may hold several units.
  for (int i = -1; (i = X509_NAME_get_index_by_NID(name, NID_organizationalUnitName, i)) >= 0;) {
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    // The length comes from the ASN.1 value, so a zero byte inside does not cut the text short.
    const std::string_view text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                static_cast<std::size_t>(ASN1_STRING_length(value)));
    if (text == unit) return true;
  }
  return false;
}

Bytes nameDer(const X509_NAME* name) {
  unsigned char* out = nullptr;
  // Given a null pointer, OpenSSL allocates the buffer itself, hence the `OPENSSL_free`. An empty
  // result means failure, which `Ours` checks for.
  const int n = i2d_X509_NAME(name, &out);
  if (n <= 0) return {};
  Bytes der(out, out + n);
  OPENSSL_free(out);
  return der;
}

}  // namespace

// The arguments are moved away first, so the rest reads the members; these must therefore be
// declared with `root_` and `intermediate_` ahead of those derived from them. `begins_` and
// `ends_` bound the time in which both certificates hold: the later start and the earlier end.
Authority::Authority(crypto::X509Ptr root, crypto::X509Ptr intermediate, crypto::KeyPtr key)
    : root_(std::move(root)),
      intermediate_(std::move(intermediate)),
      key_(std::move(key)),
      root_der_(crypto::CertificateDer(root_.get())),
      intermediate_der_(crypto::CertificateDer(intermediate_.get())),
      begins_(std::max(crypto::NotBefore(root_.get()), crypto::NotBefore(intermediate_.get()))),
      ends_(std::min(crypto::NotAfter(root_.get()), crypto::NotAfter(intermediate_.get()))) {}

base::Result<LeafCertificate> Authority::Leaf(const std::vector<Bytes>& addresses,
                                              base::WallTime now) const {
  QUARNEL_ASSIGN_OR_RETURN(crypto::KeyPtr key, crypto::NewP256Key());
  internal::Profile profile{
      .kind = internal::Kind::kLeaf,
      .common_name = "Quarnel",
      .not_before = now - internal::kBackdate,
      .not_after = std::min(now + kLeafLife, crypto::NotAfter(intermediate_.get())),
      .ips = {Ipv4{127, 0, 0, 1}}};
  for (const Bytes& address : addresses) {
    const std::optional<Ipv4> ip = netif::V4Of(address);
    if (!ip || !Signable(address) || netif::IsLoopback(address)) continue;
    if (std::find(profile.ips.begin(), profile.ips.end(), *ip) == profile.ips.end()) {
      profile.ips.push_back(*ip);
    }
  }
  auto cert = internal::Sign(profile, key.get(), intermediate_.get(), key_.get());
  if (!cert.Ok()) return base::Wrap(cert.Err(), "the listener's certificate could not be made");
  QUARNEL_ASSIGN_OR_RETURN(Bytes pkcs8, crypto::Pkcs8Der(key.get()));
  // The end is read back from the signed certificate, whose times hold whole seconds, so it is
  // what a client will see.
  return LeafCertificate{.der = crypto::CertificateDer(cert->get()),
                         .key = std::move(pkcs8),
                         .ips = std::move(profile.ips),
                         .not_after = crypto::NotAfter(cert->get())};
}

// True only for a self-signed CA certificate that carries the root's unit. A leaf or an
// intermediate drops out because its issuer differs from its subject. Names are free text, so the
// last step verifies the signature with the certificate's own key.
bool Ours(const X509* cert) {
  if (cert == nullptr) return false;
  if (X509_check_ca(const_cast<X509*>(cert)) == 0) return false;
  const Bytes subject = nameDer(X509_get_subject_name(cert));
  if (subject.empty() || subject != nameDer(X509_get_issuer_name(cert))) return false;
  if (!hasUnit(X509_get_subject_name(cert), internal::kRootUnit)) return false;
  EVP_PKEY* own = X509_get0_pubkey(cert);
  const bool signed_by_itself = own != nullptr && X509_verify(const_cast<X509*>(cert), own) == 1;
  // A failed check leaves entries in the thread's OpenSSL error queue, where a later call could
  // take them for its own.
  ERR_clear_error();
  return signed_by_itself;
}

// The current root is told apart by its exact bytes, so an older root with the same names still
// counts as stale. Entries that do not parse or are not the bridge's own are left out.
std::vector<Bytes> Stale(const std::vector<Bytes>& certificates, const Bytes& current) {
  std::vector<Bytes> stale;
  for (const Bytes& der : certificates) {
    if (der == current) continue;
    auto cert = crypto::ParseCertificate(der);
    if (cert.Ok() && Ours(cert->get())) stale.push_back(der);
  }
  return stale;
}

// An address without an IPv4 form is refused before the other two tests are asked.
bool Signable(std::span<const std::uint8_t> ip) {
  return netif::V4Of(ip) && (netif::IsLoopback(ip) || netif::IsPrivate4(ip));
}

}  // namespace quarnel::lanca
