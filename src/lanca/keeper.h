// The listener-certificate keeper: the leaf that the encrypted listener of the shop's pages
// presents, made by the bridge's own authority for 127.0.0.1 and this PC's private IPv4
// addresses.
//
// A new leaf is made when the keeper is made, when this PC's private addresses change, when a
// TLS connection arrives on a private address of this PC that the leaf does not name (that
// very handshake is served the new leaf), and when the leaf has less than 30 days left and the
// authority can give a longer one. When the authority itself has less than 90 days left, the
// renewal task loads it again (`reload`, the same choice `Load` makes at start), so a bridge
// that runs for years moves on to a fresh authority without a restart.
//
// One keeper per run of the pages' side. `GetCertificate` is called from every handshake's
// thread, `Run` from the renewal task; one lock serialises them, and a handshake that needs a
// new leaf waits while it is made. The keeper must outlive the TLS settings of `TLS` and the
// task that runs `Run`.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/mutex.h"
#include "http/tls.h"
#include "lanca/authority.h"

namespace quarnel::lanca {

struct KeeperOptions {
  std::shared_ptr<const Authority> authority;  // required
  // The wall clock, which the certificates' validity is read on; the system clock when empty.
  base::WallNowFn now;
  base::Logger log = base::Logger::Discard();
  // Period of the renewal check, on the steady clock, so that a step of the wall clock neither
  // stops nor hurries the checks; 60 seconds when zero or negative.
  base::Duration every{0};
};

struct KeeperHooks {
  // This PC's addresses as text, of any kind (only private IPv4 ones are used). Called with the
  // keeper's lock held.
  std::function<std::vector<std::string>()> addresses;
  // The authority to use from `now` on (`Load` over the store with the bridge's name); asked
  // by the renewal task while the one in use has less than 90 days left. None: the keeper
  // stays with the authority it was given.
  std::function<base::Result<Loaded>(base::WallTime now)> reload;
  // Told of an authority that `reload` brought in, outside the keeper's lock (the bridge puts
  // its root into this PC's trust store).
  std::function<void(const std::shared_ptr<const Authority>&)> renewed;
};

class Keeper {
 public:
  // Makes the first leaf before returning; its error is returned and no keeper is made.
  static base::Result<std::unique_ptr<Keeper>> New(KeeperOptions options, KeeperHooks hooks);

  // The TLS certificate callback: the current leaf with the intermediate behind it, after
  // covering the address the connection arrived on when it is a private one the leaf lacks.
  // The server name plays no part. Never null.
  std::shared_ptr<const http::Certificate> GetCertificate(const http::TlsHello& hello)
      EXCLUDES(mu_);

  // Checks every `every` until `ctx` ends.
  void Run(const base::Context& ctx) EXCLUDES(mu_);

  // TLS settings for the encrypted listener: TLS 1.2 at least, `GetCertificate` per handshake.
  std::shared_ptr<const http::TlsConfig> TLS();

  // The authority that signs the leaves now.
  std::shared_ptr<const Authority> CurrentAuthority() const EXCLUDES(mu_);
  base::Duration Every() const { return every_; }

 private:
  struct Served {
    std::shared_ptr<const http::Certificate> tls;
    LeafCertificate leaf;
    std::shared_ptr<const Authority> signer;
  };
  using Ipv4 = std::array<std::uint8_t, 4>;

  Keeper(KeeperOptions options, KeeperHooks hooks);
  // Makes a leaf when one is due; whether it did.
  base::Result<bool> check(std::optional<Ipv4> arrival) REQUIRES(mu_);
  bool names(const Ipv4& ip) const REQUIRES(mu_);
  void tick() EXCLUDES(mu_);
  void reloadIfStale() EXCLUDES(mu_);

  const base::WallNowFn now_;
  const base::Logger log_;
  const base::Duration every_;
  const KeeperHooks hooks_;

  mutable base::Mutex mu_;
  std::shared_ptr<const Authority> authority_ GUARDED_BY(mu_);
  std::optional<Served> current_ GUARDED_BY(mu_);
  std::string covers_ GUARDED_BY(mu_);         // the address text of the current leaf
  std::string listed_ GUARDED_BY(mu_);         // this PC's private addresses at the last check
  std::vector<Ipv4> arrived_ GUARDED_BY(mu_);  // arrival addresses the list lacked

  std::string reload_failure_;  // the last failed reload's text (renewal task only)
};

}  // namespace quarnel::lanca
