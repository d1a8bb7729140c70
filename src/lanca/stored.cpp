// Reading an authority from its kept form, with its sealed key checked against the intermediate,
// and making a new root and intermediate.
#include "lanca/internal/stored.h"

#include <openssl/err.h>

#include "lanca/internal/profiles.h"
#include "secret/secret.h"

namespace quarnel::lanca::internal {

namespace {

// Ten years of 365 days, leap days not counted: from 2026-12-15 it runs to 2036-12-12.
constexpr auto kLife = std::chrono::hours(24 * 3650);

}  // namespace

// Gives an authority only when all three parts fit together: the key must match the intermediate,
// and the intermediate must carry the root's signature.
base::Result<std::shared_ptr<const Authority>> Read(const Stored& stored) {
  auto root = crypto::ParseCertificate(stored.root);
  if (!root.Ok()) return base::Wrap(root.Err(), "its root certificate cannot be read");
  auto intermediate = crypto::ParseCertificate(stored.intermediate);
  if (!intermediate.Ok()) {
    return base::Wrap(intermediate.Err(), "its intermediate certificate cannot be read");
  }
  auto plain = secret::Open(stored.key);
  if (!plain.Ok()) return base::Wrap(plain.Err(), "its key cannot be opened on this machine");
  auto key = crypto::ParsePkcs8(*plain);
  // The plain key bytes are wiped before the parse result is looked at, so the failing path clears
  // them too.
  OPENSSL_cleanse(plain->data(), plain->size());
  if (!key.Ok()) return base::Wrap(key.Err(), "its key cannot be read");
  if (EVP_PKEY_get_base_id(key->get()) != EVP_PKEY_EC) {
    return base::Error("its key is not an ECDSA key");
  }
  // Borrowed from the certificate, and null when its public key cannot be decoded.
  const EVP_PKEY* public_half = X509_get0_pubkey(intermediate->get());
  // `EVP_PKEY_eq` can also return negative values for keys it cannot compare, so only 1 is a
  // match.
  if (public_half == nullptr || EVP_PKEY_get_base_id(public_half) != EVP_PKEY_EC ||
      EVP_PKEY_eq(public_half, key->get()) != 1) {
    // Errors left in the queue would turn up in the text of a later, unrelated OpenSSL failure on
    // this thread.
    ERR_clear_error();
    return base::Error("its key is not the intermediate certificate's");
  }
  EVP_PKEY* root_key = X509_get0_pubkey(root->get());
  if (root_key == nullptr || X509_verify(intermediate->get(), root_key) != 1) {
    ERR_clear_error();
    return base::Error("its intermediate was not signed by its root");
  }
  return std::make_shared<const Authority>(std::move(*root), std::move(*intermediate),
                                           std::move(*key));
}

// Makes the live authority and its kept form together. The root's key is in neither, so nothing
// more can be signed under this root once the function returns.
base::Result<Created> Create(std::string_view name, base::WallTime now) {
  // The root's key lives only in this handle: freeing it clears the secret scalar, on every
  // way out of this function.
  QUARNEL_ASSIGN_OR_RETURN(crypto::KeyPtr root_key, crypto::NewP256Key());
  QUARNEL_ASSIGN_OR_RETURN(crypto::KeyPtr key, crypto::NewP256Key());
  const std::string suffix = CleanName(name);
  Profile profile{.kind = Kind::kRoot,
                  .common_name = "Quarnel local root" + suffix,
                  .not_before = now - kBackdate,
                  .not_after = now + kLife,
                  .ips = {}};
  // No issuer and the root's own key on both sides: self-signed.
  auto root = Sign(profile, root_key.get(), nullptr, root_key.get());
  if (!root.Ok()) return base::Wrap(root.Err(), "the root certificate could not be made");
  // From here on the root is the one decoded from its DER, so the authority and the kept form rest
  // on the same bytes.
  QUARNEL_ASSIGN_OR_RETURN(crypto::X509Ptr parsed_root,
                           crypto::ParseCertificate(crypto::CertificateDer(root->get())));

  // Only the kind and the name change; the intermediate keeps the root's validity dates.
  profile.kind = Kind::kIntermediate;
  profile.common_name = "Quarnel local intermediate" + suffix;
  // The intermediate certifies `key`, but the root's key signs it.
  auto intermediate = Sign(profile, key.get(), parsed_root.get(), root_key.get());
  if (!intermediate.Ok()) {
    return base::Wrap(intermediate.Err(), "the intermediate certificate could not be made");
  }
  Stored stored{.root = crypto::CertificateDer(parsed_root.get()),
                .intermediate = crypto::CertificateDer(intermediate->get()),
                .key = {}};
  QUARNEL_ASSIGN_OR_RETURN(crypto::X509Ptr parsed_intermediate,
                           crypto::ParseCertificate(stored.intermediate));

  // This must come before `key` is moved into the authority below.
  QUARNEL_ASSIGN_OR_RETURN(Bytes pkcs8, crypto::Pkcs8Der(key.get()));
  auto sealed = secret::Seal(pkcs8);
  // Wiped before the seal's result is checked, so a failed seal leaves no plain key in this buffer
  // either.
  OPENSSL_cleanse(pkcs8.data(), pkcs8.size());
  if (!sealed.Ok()) return sealed.Err();
  stored.key = std::move(*sealed);
  auto authority = std::make_shared<const Authority>(
      std::move(parsed_root), std::move(parsed_intermediate), std::move(key));
  return Created{.authority = std::move(authority), .stored = std::move(stored)};
}

}  // namespace quarnel::lanca::internal
