// The public-name keeper: the server's public name for this bridge and the wildcard
// certificate for "*." + its domain, got from the name's ACME directory with the dns-01
// challenge whose TXT record the shop's server publishes (`Challenges`).
//
// Everything lives in the store's settings across restarts ("publicname.*"); the keys are
// sealed for this machine. `Run` asks for a certificate when none is held for the wanted name,
// renews it at `renewAt` (not-after minus the smaller of a third of its life and 30 days),
// backs off after failures (10 minutes doubling to 6 hours) or waits the retry time the server
// or the directory imposed (at most 7 days), and has the challenge record removed after each
// order (tried every 10 minutes or more, given up after 6 hours).
//
// One keeper per run of the pages' side. `Want` comes from the uplink's task, `Name` from the
// pages' API, `Certificate` and the callback of `GetCertificate` from TLS handshakes, `Held`
// and `Status` from the heartbeat and the status document, `Run` from its own task; all of
// them may run at once. The lock is never held across an order. The `Config`'s settings and
// challenges must outlive the keeper, and the keeper every callback made by `GetCertificate`
// and the task that runs `Run`.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "base/logger.h"
#include "base/mutex.h"
#include "base/wake.h"
#include "crypto/x509.h"
#include "http/client.h"
#include "http/tls.h"
#include "publicname/name.h"
#include "store/settings.h"

namespace quarnel::publicname {

using base::Bytes;

using SettingsMap = store::SettingMap;

// Sets and clears the dns-01 record through the shop's server.
class Challenges {
 public:
  virtual ~Challenges() = default;
  virtual base::Status Set(const base::Context& ctx, const std::string& label,
                           const std::string& value) = 0;
  virtual base::Status Clear(const base::Context& ctx) = 0;
};

// The payload of the server's refusal of a challenge call. The error that carries it has the
// text of the error it stands for, and wraps it.
struct Refused {
  int status = 0;
  base::Duration after{0};  // the server's retry time
};
base::Error RefusedError(int status, base::Duration after, const base::Error& err);

struct Config {
  store::Settings* settings = nullptr;  // required
  Challenges* challenges = nullptr;     // required
  base::Logger log = base::Logger::Discard();
  // The wall clock, for the certificates' times and what is stored and shown; the system clock
  // when empty.
  base::WallNowFn now{};
  // The steady clock, for the back-off and the challenge's removal, which a step of the wall
  // clock must not move; the system's steady clock when empty.
  base::SteadyNowFn steady{};
  // For the ACME directory; none: a new client with a 30-second time-out per request.
  std::shared_ptr<const http::Client> http_client{};
  std::string user_agent{};  // "quarnel/" + the version; none when empty
  // Between setting the record and answering the challenge; 45 seconds when zero or negative.
  base::Duration propagation{0};
  // What the heartbeat reports may have changed; called outside the lock.
  std::function<void()> on_change{};
};

// The status document's "publicName".
struct Status {
  std::string name;  // "*." + the wanted domain; empty without one
  bool on = false;
  bool held = false;                           // a wanted certificate is servable now
  base::WallTime not_after = base::kZeroTime;  // with `held`
  bool asking = false;
  base::WallTime next_attempt = base::kZeroTime;  // zero unless backing off
  std::string problem;

  // {"name", "on", "held", "notAfter", "asking", "nextAttempt", "problem"}, the optional ones
  // left out as their comments say.
  void Write(base::JsonWriter& w) const;
};

// The held certificate: its DER chain (leaf first), its key, the parsed leaf, and the form the
// TLS layer serves.
struct HeldCertificate {
  std::vector<Bytes> chain{};
  crypto::KeyPtr key{};
  crypto::X509Ptr leaf{};
  std::shared_ptr<const http::Certificate> tls{};
  base::WallTime not_before = base::kZeroTime;
  base::WallTime not_after = base::kZeroTime;
};
using Held = std::shared_ptr<const HeldCertificate>;

// What the heartbeat reports of a servable certificate.
struct HeldName {
  std::string label;
  base::WallTime not_after = base::kZeroTime;
};

// The settings a new pairing empties: the name, the certificate and the back-off, all empty;
// the ACME account stays.
SettingsMap Forget();

using CertificateFn =
    std::function<std::shared_ptr<const http::Certificate>(const http::TlsHello& hello)>;

class Keeper {
 public:
  // Reads the kept state; the first read error is returned and no keeper is made.
  static base::Result<std::unique_ptr<Keeper>> Open(const base::Context& ctx, Config config);
  ~Keeper();
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  // The server's public name after a sync, or none when it names none.
  void Want(const base::Context& ctx, const std::optional<publicname::Name>& name) EXCLUDES(mu_);
  // The wanted label and zone; empty texts without one.
  std::pair<std::string, std::string> Name() const EXCLUDES(mu_);
  // The label and the end of the wanted certificate when it is servable now.
  std::optional<HeldName> Held() const EXCLUDES(mu_);
  // The held certificate for a handshake's server name: exactly one label under the domain it
  // was got for, while it is servable; none otherwise.
  std::shared_ptr<const http::Certificate> Certificate(std::string_view server_name) const
      EXCLUDES(mu_);
  // `Certificate` of the hello's server name, else what `fallback` answers.
  CertificateFn GetCertificate(CertificateFn fallback) const;
  publicname::Status Status() const EXCLUDES(mu_);
  // Attempts, renews and clears until `ctx` ends.
  void Run(const base::Context& ctx) EXCLUDES(mu_);

 private:
  enum class Plan { kSleep, kAttempt, kClear };
  friend class KeeperTesting;

  explicit Keeper(Config config);
  void drop(const base::Context& ctx) EXCLUDES(mu_);
  bool servable(base::WallTime at) const REQUIRES(mu_);
  bool wanted(base::WallTime at) const REQUIRES(mu_);
  std::pair<Plan, base::Duration> plan() const EXCLUDES(mu_);
  void attempt(const base::Context& ctx) EXCLUDES(mu_);
  // Records a result of `obtain` for `asked`; gives whether `on_change` is to be called.
  bool record(const publicname::Name& asked, const base::Result<publicname::Held>& got)
      EXCLUDES(mu_);
  void failed(const base::Context& ctx, const base::Error& err) REQUIRES(mu_);
  void backoff(const base::Context& ctx, const base::Error& err) REQUIRES(mu_);
  void clearChallenge(const base::Context& ctx) EXCLUDES(mu_);
  void poke() { wake_.Notify(); }

  // The ACME order (order.cpp).
  base::Result<std::shared_ptr<EVP_PKEY>> makeAccount(const base::Context& ctx) EXCLUDES(mu_);
  base::Result<publicname::Held> obtain(const base::Context& ctx, const publicname::Name& name,
                                        EVP_PKEY* account) EXCLUDES(mu_);
  base::Result<publicname::Held> order(const base::Context& ctx, const publicname::Name& name,
                                       EVP_PKEY* account, bool& record_may_be_set) EXCLUDES(mu_);

  const Config config_;
  const base::Logger log_;
  const base::WallNowFn now_;
  const base::SteadyNowFn steady_;
  const base::Duration propagation_;
  const std::shared_ptr<const http::Client> http_;
  base::Wake wake_;

  mutable base::Mutex mu_;  // guards every field below
  std::optional<publicname::Name> want_ GUARDED_BY(mu_);
  bool on_ GUARDED_BY(mu_) = false;
  std::shared_ptr<EVP_PKEY> account_ GUARDED_BY(mu_);
  publicname::Held held_ GUARDED_BY(mu_);
  std::string held_for_ GUARDED_BY(mu_);  // the domain `held_` was got for
  std::string held_by_ GUARDED_BY(mu_);   // the ACME directory that issued it
  // The next attempt after failures, as stored and shown (the wall clock); zero: none.
  base::WallTime next_ GUARDED_BY(mu_) = base::kZeroTime;
  // When the back-off ends on this PC (the steady clock); zero: none.
  base::SteadyTime backoff_ends_ GUARDED_BY(mu_) = base::kZeroSteadyTime;
  std::int64_t failures_ GUARDED_BY(mu_) = 0;
  bool asking_ GUARDED_BY(mu_) = false;
  std::string problem_ GUARDED_BY(mu_);
  // The next try to remove the challenge record, and the first failed one (kept only in memory,
  // so on the steady clock).
  base::SteadyTime clear_at_ GUARDED_BY(mu_) = base::kZeroSteadyTime;
  base::SteadyTime clear_since_ GUARDED_BY(mu_) = base::kZeroSteadyTime;
  bool clock_said_ GUARDED_BY(mu_) = false;
};

}  // namespace quarnel::publicname
