// The listener-certificate keeper: a new leaf when the addresses change, a handshake arrives on an
// unnamed address or the leaf nears its end, and the authority reloaded when it runs short.
#include "lanca/keeper.h"

#include <algorithm>

#include "base/trim_space.h"
#include "lanca/internal/profiles.h"

namespace quarnel::lanca {

namespace {

using internal::Ipv4;

constexpr auto kDefaultEvery = std::chrono::seconds(60);
// A leaf of 90 days is thus replaced once 60 of them have passed, which leaves a month of further
// tries if making a new one fails.
constexpr auto kLeafMargin = std::chrono::hours(24 * 30);

Bytes bytesOf(const Ipv4& ip) { return Bytes(ip.begin(), ip.end()); }

// This PC's private IPv4 addresses among `texts`, in order, each once.
std::vector<Ipv4> privateOnes(const std::vector<std::string>& texts) {
  std::vector<Ipv4> out;
  for (const std::string& text : texts) {
    const std::optional<Ipv4> ip = netif::ParseIPv4(base::TrimSpace(text));
    if (!ip || !Signable(*ip) || netif::IsLoopback(*ip)) continue;
    if (std::find(out.begin(), out.end(), *ip) == out.end()) out.push_back(*ip);
  }
  return out;
}

// The addresses' text forms, sorted as text, joined with ",".
std::string joined(const std::vector<Ipv4>& ips) {
  std::vector<std::string> texts;
  for (const Ipv4& ip : ips) texts.push_back(netif::Dotted(ip));
  std::sort(texts.begin(), texts.end());
  std::string out;
  for (const std::string& t : texts) out += (out.empty() ? "" : ",") + t;
  return out;
}

}  // namespace

Keeper::Keeper(KeeperOptions options, KeeperHooks hooks)
    : now_(options.now ? std::move(options.now) : base::WallNow()),
      log_(std::move(options.log)),
      every_(options.every > base::Duration::zero() ? options.every : kDefaultEvery),
      hooks_(std::move(hooks)),
      authority_(std::move(options.authority)) {}

// The first `check` fills `current_` before anyone holds the keeper; `names` and `GetCertificate`
// rely on that and do not test it. If it fails, no keeper is returned.
base::Result<std::unique_ptr<Keeper>> Keeper::New(KeeperOptions options, KeeperHooks hooks) {
  if (options.authority == nullptr) return base::Error("the keeper has no certificate authority");
  std::unique_ptr<Keeper> keeper(new Keeper(std::move(options), std::move(hooks)));
  {
    base::MutexLock lock(keeper->mu_);
    QUARNEL_RETURN_IF_ERROR(keeper->check(std::nullopt));
  }
  return keeper;
}

// The caller holds `mu_`. Returns true when a new certificate was made and false when the current
// one still serves; after an error the current one stays in place.
base::Result<bool> Keeper::check(std::optional<Ipv4> arrival) {
  const std::vector<Ipv4> listed =
      privateOnes(hooks_.addresses ? hooks_.addresses() : std::vector<std::string>{});
  if (const std::string text = joined(listed); text != listed_) {
    // A changed list means another network, so addresses learned from handshakes are forgotten.
    // One still in use comes back with its next handshake. This has to precede adding `arrival`,
    // which would otherwise be wiped at once.
    listed_ = text;
    arrived_.clear();
  }
  const auto among = [](const std::vector<Ipv4>& list, const Ipv4& ip) {
    return std::find(list.begin(), list.end(), ip) != list.end();
  };
  if (arrival && Signable(*arrival) && !netif::IsLoopback(*arrival) && !among(listed, *arrival) &&
      !among(arrived_, *arrival)) {
    arrived_.push_back(*arrival);
  }
  std::vector<Ipv4> cover = listed;
  for (const Ipv4& ip : arrived_) {
    if (!among(listed, ip)) cover.push_back(ip);
  }
  const std::string cover_text = joined(cover);

  const base::WallTime now = now_();
  const char* reason = nullptr;
  // This case comes first because the others read `current_`. The signer is compared by pointer,
  // so any other `Authority` object counts as a change, even one with equal certificates.
  if (!current_) {
    reason = "the listener starts";
  } else if (current_->signer != authority_) {
    reason = "the certificate authority changed";
  } else if (cover_text != covers_) {
    reason = "the PC's addresses changed";
  } else if (now + kLeafMargin > current_->leaf.not_after &&
             crypto::NotAfter(authority_->Intermediate()) > current_->leaf.not_after) {
    // A leaf already ending with its intermediate cannot be made longer: making it again on
    // every tick would only fill the log.
    reason = "the last one was near its end";
  } else {
    return false;
  }

  std::vector<Bytes> addresses;
  for (const Ipv4& ip : cover) addresses.push_back(bytesOf(ip));
  QUARNEL_ASSIGN_OR_RETURN(LeafCertificate leaf, authority_->Leaf(addresses, now));
  // The leaf goes first, then the intermediate that signed it. The root is not sent, since devices
  // must already have it.
  auto tls = http::Certificate::FromDer({leaf.der, authority_->IntermediateDer()}, leaf.key);
  if (!tls.Ok()) return base::Wrap(tls.Err(), "the listener's certificate could not be made");
  // Taken now, because `leaf` is moved away on the next line.
  const std::string until = internal::Date(leaf.not_after);
  current_ = Served{std::move(*tls), std::move(leaf), authority_};
  // Set only after success: a failed attempt leaves the old text, so the next check sees the
  // difference and tries again.
  covers_ = cover_text;
  log_.Info("a certificate was made for the encrypted listener",
            {{"because", reason}, {"addresses", cover_text}, {"until", until}});
  return true;
}

// The caller holds `mu_`.
bool Keeper::names(const Ipv4& ip) const {
  const auto& ips = current_->leaf.ips;
  return std::find(ips.begin(), ips.end(), ip) != ips.end();
}

std::shared_ptr<const http::Certificate> Keeper::GetCertificate(const http::TlsHello& hello) {
  const std::optional<Ipv4> local = netif::ParseIPv4(hello.local_host);
  if (local && Signable(*local) && !netif::IsLoopback(*local)) {
    bool named;
    {
      base::MutexLock lock(mu_);
      named = names(*local);
    }
    if (!named) {
      // The lock was released in between, so another handshake may have covered the address
      // already; `check` then finds the same text and makes nothing.
      base::MutexLock lock(mu_);
      const base::Result<bool> made = check(local);
      if (!made.Ok()) {
        log_.Error(
            "a certificate for the PC's new address could not be made; the last one is "
            "served",
            {{"error", made.Err()}});
      }
    }
  }
  base::MutexLock lock(mu_);
  return current_->tls;
}

// Call it without `mu_`: `CurrentAuthority` takes the lock, and handshakes can go on while the
// reload hook works. `reload_failure_` has no lock, so calls must not overlap.
void Keeper::reloadIfStale() {
  if (!hooks_.reload) return;
  const std::shared_ptr<const Authority> in_use = CurrentAuthority();
  const base::WallTime now = now_();
  // The margin equals a leaf's full 90 days. An authority ending on 12 December 2036 is left alone
  // until 13 September.
  if (now + kAuthorityMargin <= in_use->Ends()) return;
  base::Result<Loaded> loaded = hooks_.reload(now);
  if (!loaded.Ok()) {
    // Asked again on every tick; said once until the cause changes.
    if (loaded.Err().Text() != reload_failure_) {
      reload_failure_ = loaded.Err().Text();
      log_.Error(
          "the bridge's own certificate authority nears its end and could not be renewed; "
          "the encrypted listener goes on with the one it has",
          {{"error", loaded.Err()}, {"until", internal::Date(in_use->Ends())}});
    }
    return;
  }
  reload_failure_.clear();
  // Keeps the old object when nothing changed; a new pointer would make `check` issue another leaf
  // on every tick.
  if (loaded->authority->RootDer() == in_use->RootDer() &&
      loaded->authority->IntermediateDer() == in_use->IntermediateDer()) {
    return;
  }
  log_.Info("the bridge's own certificate authority was renewed",
            {{"what", loaded->sentence}, {"until", internal::Date(loaded->authority->Ends())}});
  {
    base::MutexLock lock(mu_);
    authority_ = loaded->authority;
  }
  // Called with the lock released, so the hook may ask for `CurrentAuthority`. The leaf from the
  // new authority follows later in the same tick.
  if (hooks_.renewed) hooks_.renewed(loaded->authority);
}

// Reloading first lets a renewed authority sign the leaf in this same tick.
void Keeper::tick() {
  reloadIfStale();
  base::MutexLock lock(mu_);
  const base::Result<bool> made = check(std::nullopt);
  if (!made.Ok()) {
    log_.Error(
        "the encrypted listener's certificate could not be made again; the last one is "
        "served",
        {{"error", made.Err()}});
  }
}

// The first tick comes after one interval, as `New` has already made a certificate.
void Keeper::Run(const base::Context& ctx) {
  while (ctx.SleepFor(every_)) tick();
}

std::shared_ptr<const http::TlsConfig> Keeper::TLS() {
  auto config = std::make_shared<http::TlsConfig>();
  config->min_version = http::TlsVersion::kTls12;
  // Holds a bare `this`, so the keeper must outlive each server using the config. As the callback
  // is asked per handshake, a new leaf needs no restart of the listener.
  config->certificate = [this](const http::TlsHello& hello) { return GetCertificate(hello); };
  return config;
}

std::shared_ptr<const Authority> Keeper::CurrentAuthority() const {
  base::MutexLock lock(mu_);
  return authority_;
}

}  // namespace quarnel::lanca
