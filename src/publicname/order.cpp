// The ACME account and one order for the wildcard certificate, through the server's record.
#include <openssl/x509v3.h>

#include "crypto/handles.h"
#include "publicname/internal/acme.h"
#include "publicname/internal/certificate.h"
#include "publicname/internal/jws.h"
#include "publicname/internal/keys.h"
#include "publicname/internal/times.h"
#include "publicname/keeper.h"
#include "secret/secret.h"

namespace quarnel::publicname {

namespace {

// Covers the whole of obtain(), the removal of the record included, not each request by itself.
constexpr base::Duration kOrderLimit = std::chrono::minutes(15);
// How far in the future a certificate may begin by this PC's clock and still be accepted.
constexpr base::Duration kClockSlack = std::chrono::hours(1);

// A request with an empty subject and the one DNS name, signed with `key`.
base::Result<Bytes> csrFor(const std::string& dns_name, EVP_PKEY* key) {
  // Version 0 is how PKCS #10 writes its version 1. The subject is left empty because the name
  // goes in the subjectAltName extension.
  crypto::CertRequestPtr req(X509_REQ_new());
  if (req == nullptr || X509_REQ_set_version(req.get(), 0) != 1 ||
      X509_REQ_set_pubkey(req.get(), key) != 1) {
    return crypto::OpenSslError("the certificate request cannot be made");
  }
  const std::string san = "DNS:" + dns_name;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  crypto::ExtensionsPtr exts(sk_X509_EXTENSION_new_null());
  if (ext == nullptr || exts == nullptr || sk_X509_EXTENSION_push(exts.get(), ext) == 0) {
    // A successful push hands ext to the stack, which frees it. On this path the stack did not
    // take it, so it is freed here; freeing null does nothing.
    X509_EXTENSION_free(ext);
    return crypto::OpenSslError("the certificate request cannot name its domain");
  }
  // The extensions are added before signing because the signature covers them.
  if (X509_REQ_add_extensions(req.get(), exts.get()) != 1 ||
      X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0) {
    return crypto::OpenSslError("the certificate request cannot be signed");
  }
  // The first call only measures. The second writes and moves its pointer forward, so it gets a
  // copy of the pointer.
  const int n = i2d_X509_REQ(req.get(), nullptr);
  if (n <= 0) return crypto::OpenSslError("the certificate request cannot be written");
  Bytes der(static_cast<std::size_t>(n));
  unsigned char* p = der.data();
  i2d_X509_REQ(req.get(), &p);
  return der;
}

}  // namespace

// Makes a new key, then seals it, stores it and only then publishes it in account_. A failure on
// the way leaves account_ as it was, so a key that was not stored is never in use.
base::Result<std::shared_ptr<EVP_PKEY>> Keeper::makeAccount(const base::Context& ctx) {
  QUARNEL_ASSIGN_OR_RETURN(crypto::KeyPtr key, crypto::NewP256Key());
  QUARNEL_ASSIGN_OR_RETURN(const Bytes der, crypto::Pkcs8Der(key.get()));
  base::Result<Bytes> sealed = secret::Seal(der);
  if (!sealed.Ok()) return base::Wrap(sealed.Err(), "the ACME account key could not be sealed");
  const base::Status stored = config_.settings->SetSettings(
      ctx, {{std::string(internal::keys::kAccount), std::move(sealed).Value()}});
  if (!stored.Ok()) return base::Wrap(stored.Err(), "the ACME account key could not be stored");
  std::shared_ptr<EVP_PKEY> account(std::move(key));
  // Held for the assignment alone, so that sealing and the store's write do not block others who
  // need mu_.
  base::MutexLock lock(mu_);
  account_ = account;
  return account;
}

base::Result<publicname::Held> Keeper::obtain(const base::Context& ctx,
                                              const publicname::Name& name, EVP_PKEY* account) {
  const base::Context limited = ctx.WithTimeout(kOrderLimit);
  bool record_may_be_set = false;
  base::Result<publicname::Held> got = order(limited, name, account, record_may_be_set);
  // The record is removed after success and failure alike, once it may have been set. The flag is
  // an out parameter because an error result could not carry it. Cancel comes last, since the
  // removal uses the same context.
  if (record_may_be_set) clearChallenge(limited);
  limited.Cancel();
  return got;
}

base::Result<publicname::Held> Keeper::order(const base::Context& ctx, const publicname::Name& name,
                                             EVP_PKEY* account, bool& record_may_be_set) {
  internal::AcmeClient acme({.directory = name.acme,
                             .client = http_.get(),
                             .user_agent = config_.user_agent,
                             .account = account,
                             .briefly = internal::briefly});
  if (base::Status made = acme.Register(ctx); !made.Ok()) {
    return base::Wrap(made.Err(), "the ACME account");
  }
  base::Result<internal::AcmeOrder> ordered = acme.NewOrder(ctx, name.Wildcard());
  if (!ordered.Ok()) return base::Wrap(ordered.Err(), "the order");

  // An authorization that is already valid needs no record and is skipped; one that is neither
  // valid nor pending ends the order.
  for (const std::string& url : ordered->authorizations) {
    base::Result<internal::AcmeAuthorization> authz = acme.Authorization(ctx, url);
    if (!authz.Ok()) return base::Wrap(authz.Err(), "the authorization");
    if (authz->status == "valid") continue;
    if (authz->status != "pending") {
      return base::Error("the authorization is " + authz->status);
    }
    // Points into authz, so it is good only within this turn of the loop.
    const internal::AcmeChallenge* dns01 = nullptr;
    for (const internal::AcmeChallenge& c : authz->challenges) {
      if (c.type == "dns-01") dns01 = &c;
    }
    if (dns01 == nullptr) return base::Error("Let's Encrypt offered no dns-01 challenge");
    QUARNEL_ASSIGN_OR_RETURN(const std::string value, internal::dns01Value(account, dns01->token));

    const base::Status set = config_.challenges->Set(ctx, name.label, value);
    const Refused* refused = set.Ok() ? nullptr : base::As<Refused>(set.Err());
    const bool refused_outright =
        refused != nullptr && refused->status >= 400 && refused->status <= 499;
    // A 4xx or a 503 means the record was not set. After any other failure, such as a 500 or a
    // broken connection, the server may have set it, so it must be removed.
    if (set.Ok() || !(refused_outright || (refused != nullptr && refused->status == 503))) {
      record_may_be_set = true;
      base::MutexLock lock(mu_);
      // Clears the start of an earlier removal's time limit, so that this record's removal counts
      // its own.
      clear_since_ = base::kZeroSteadyTime;
    }
    if (!set.Ok()) return base::Wrap(set.Err(), "the server did not set the challenge");

    // Gives the record time to reach the name servers before Respond() invites the ACME server to
    // look it up.
    QUARNEL_RETURN_IF_ERROR(internal::pause(ctx, propagation_));
    if (base::Status answered = acme.Respond(ctx, dns01->url); !answered.Ok()) {
      return base::Wrap(answered.Err(), "the challenge");
    }
    if (base::Status valid = acme.WaitAuthorization(ctx, url); !valid.Ok()) {
      return base::Wrap(valid.Err(), "the authorization failed");
    }
  }
  base::Result<internal::AcmeOrder> ready = acme.WaitOrder(ctx, *ordered, "ready");
  if (!ready.Ok()) return base::Wrap(ready.Err(), "the order");

  // Each certificate gets its own new key, apart from the account's.
  QUARNEL_ASSIGN_OR_RETURN(crypto::KeyPtr key, crypto::NewP256Key());
  QUARNEL_ASSIGN_OR_RETURN(const Bytes csr, csrFor(name.Wildcard(), key.get()));
  // The macro returns on an error; inside the lambda it leaves only the lambda, so both steps get
  // the same prefix below.
  base::Result<std::vector<Bytes>> chain = [&]() -> base::Result<std::vector<Bytes>> {
    QUARNEL_ASSIGN_OR_RETURN(const internal::AcmeOrder valid, acme.Finalize(ctx, *ready, csr));
    return acme.Download(ctx, valid.certificate);
  }();
  if (!chain.Ok()) return base::Wrap(chain.Err(), "the certificate");

  QUARNEL_ASSIGN_OR_RETURN(publicname::Held held,
                           internal::certificate(std::move(chain).Value(), std::move(key)));
  // Checked before the caller sees it, so a chain that does not fit this domain is never handed
  // on.
  if (base::Status ours = internal::checkChain(*held, name.Domain()); !ours.Ok()) {
    return base::Wrap(ours.Err(), "the certificate Let's Encrypt gave");
  }
  const base::WallTime now = now_();
  if (now >= held->not_after) {
    return base::Error("the certificate Let's Encrypt gave has already ended by this PC's clock");
  }
  // A start 30 minutes ahead passes as ordinary clock drift; one 2 hours ahead is refused.
  if (held->not_before > now + kClockSlack) {
    return base::Error(
        "the certificate Let's Encrypt gave has not begun by this PC's clock; the clock is behind");
  }
  return held;
}

}  // namespace quarnel::publicname
