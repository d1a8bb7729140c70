// Opening the keeper, the server's wanted name, and what the keeper answers its readers.
#include "publicname/keeper.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/time_text.h"
#include "publicname/internal/certificate.h"
#include "publicname/internal/keys.h"
#include "publicname/internal/times.h"
#include "secret/secret.h"

namespace quarnel::publicname {

namespace {

using namespace internal::keys;

constexpr base::Duration kDefaultPropagation = std::chrono::seconds(45);
constexpr base::Duration kClientTimeout = std::chrono::seconds(30);
constexpr base::Duration kLongestBackoff = std::chrono::hours(6);

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::shared_ptr<const http::Client> clientOr(std::shared_ptr<const http::Client> given) {
  if (given) return given;
  return std::make_shared<http::Client>(http::ClientOptions{.timeout = kClientTimeout});
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

base::Error RefusedError(int status, base::Duration after, const base::Error& err) {
  return base::Error::WithPayload(err.Text(), Refused{status, after}, err);
}

void Status::Write(base::JsonWriter& w) const {
  auto when = [](base::WallTime t) { return base::FormatRfc3339Utc(t); };
  w.BeginObject();
  if (!name.empty()) w.Key("name").String(name);
  w.Key("on").Bool(on);
  w.Key("held").Bool(held);
  if (held) w.Key("notAfter").String(when(not_after));
  w.Key("asking").Bool(asking);
  if (!base::IsZero(next_attempt)) w.Key("nextAttempt").String(when(next_attempt));
  if (!problem.empty()) w.Key("problem").String(problem);
  w.EndObject();
}

SettingsMap Forget() {
  SettingsMap out;
  for (std::string_view key :
       {kLabel, kZone, kAcme, kKey, kChain, kIssuer, kNext, kFailures, kImposed}) {
    out.emplace(std::string(key), Bytes());
  }
  return out;
}

Keeper::Keeper(Config config)
    : config_(std::move(config)),
      log_(config_.log),
      now_(config_.now ? config_.now : base::WallNow()),
      steady_(config_.steady ? config_.steady : base::SteadyNow()),
      propagation_(config_.propagation > base::Duration(0) ? config_.propagation
                                                           : kDefaultPropagation),
      http_(clientOr(config_.http_client)) {}

Keeper::~Keeper() = default;

base::Result<std::unique_ptr<Keeper>> Keeper::Open(const base::Context& ctx, Config config) {
  if (config.settings == nullptr || config.challenges == nullptr) {
    return base::Error("the public-name keeper needs the store and the server's challenge calls");
  }
  std::unique_ptr<Keeper> k(new Keeper(std::move(config)));
  std::map<std::string_view, std::string> kept;
  for (std::string_view key :
       {kLabel, kZone, kAcme, kAccount, kKey, kChain, kNext, kFailures, kIssuer, kImposed}) {
    QUARNEL_ASSIGN_OR_RETURN(const std::optional<Bytes> value,
                             k->config_.settings->Setting(ctx, key));
    kept[key] = value ? text(*value) : std::string();
  }

  base::MutexLock lock(k->mu_);  // not shared yet; taken for the analysis' sake
  if (!kept[kLabel].empty()) {
    k->want_ = publicname::Name{kept[kLabel], kept[kZone], kept[kAcme]};
  }
  if (!kept[kAccount].empty()) {
    base::Result<Bytes> der = secret::Open(bytes(kept[kAccount]));
    if (!der.Ok()) {
      k->log_.Warn(
          "the ACME account key cannot be opened on this machine; a new account is made at the "
          "next attempt",
          {{"error", der.Err()}});
    } else if (base::Result<crypto::KeyPtr> key = internal::parseKey(*der); !key.Ok()) {
      k->log_.Warn("the ACME account key cannot be read; a new account is made at the next attempt",
                   {{"error", key.Err()}});
    } else {
      k->account_ = std::shared_ptr<EVP_PKEY>(std::move(*key));
    }
  }
  if (!kept[kChain].empty() || !kept[kKey].empty()) {
    base::Result<publicname::Held> held =
        internal::readCertificate(bytes(kept[kChain]), bytes(kept[kKey]));
    bool keep = false;
    if (!held.Ok()) {
      k->log_.Warn("the public certificate kept in the store cannot be used; it is dropped",
                   {{"error", held.Err()}});
    } else if (!k->want_) {
      k->log_.Info(
          "the public certificate kept in the store is for no label of this bridge's; it is "
          "dropped");
    } else if (base::Status ours = internal::checkChain(**held, k->want_->Domain()); !ours.Ok()) {
      k->log_.Warn("the public certificate kept in the store is not this bridge's; it is dropped",
                   {{"error", ours.Err()}});
    } else {
      keep = true;
      k->held_ = std::move(held).Value();
      k->held_for_ = k->want_->Domain();
      k->held_by_ = kept[kIssuer];
    }
    if (!keep) {
      lock.unlock();
      k->drop(ctx);
      lock.lock();
    }
  }
  if (base::Result<base::Rfc3339Time> next = base::ParseRfc3339(kept[kNext]); next.Ok()) {
    // A clock set back since the time was stored must not stretch the back-off; from here on it
    // runs on the steady clock.
    const base::Duration longest = kept[kImposed].empty() ? kLongestBackoff : internal::kMaxRetry;
    const base::WallTime now = k->now_();
    const base::Duration left = base::WallWaitUntil(next->at, now, longest);
    k->next_ = std::min(next->at, now + longest);
    if (left > base::Duration::zero()) k->backoff_ends_ = k->steady_() + left;
  }
  const std::string& failures = kept[kFailures];
  if (std::from_chars(failures.data(), failures.data() + failures.size(), k->failures_).ec !=
      std::errc()) {
    k->failures_ = 0;  // a count that does not read starts again
  }
  return k;
}

void Keeper::drop(const base::Context& ctx) {
  {
    base::MutexLock lock(mu_);
    held_.reset();
    held_for_.clear();
    held_by_.clear();
  }
  const base::Status wrote = config_.settings->SetSettings(
      ctx, {{std::string(kKey), {}}, {std::string(kChain), {}}, {std::string(kIssuer), {}}});
  if (!wrote.Ok()) {
    log_.Error("the dropped public certificate could not be removed from the store",
               {{"error", wrote.Err()}});
  }
}

void Keeper::Want(const base::Context& ctx, const std::optional<publicname::Name>& name) {
  bool dropped = false;
  {
    base::MutexLock lock(mu_);
    if (!name) {
      if (on_) {
        log_.Info(
            "the server has no public names now; no certificate is asked for, and the one held "
            "is served while it lasts");
      }
      on_ = false;
      clear_at_ = clear_since_ = base::kZeroSteadyTime;
      return;
    }
    if (const std::string problem = name->Problem(); !problem.empty()) {
      log_.Error("the server's public name cannot be used; nothing changes",
                 {{"problem", problem}});
      return;
    }
    const bool was_on = std::exchange(on_, true);
    const bool same_domain = want_ && want_->Domain() == name->Domain();
    if (same_domain && want_->acme == name->acme) {
      if (!was_on) poke();
      return;
    }
    SettingsMap values{{std::string(kLabel), bytes(name->label)},
                       {std::string(kZone), bytes(name->zone)},
                       {std::string(kAcme), bytes(name->acme)}};
    if (!same_domain) {
      for (std::string_view key : {kKey, kChain, kIssuer, kNext, kFailures, kImposed}) {
        values.emplace(std::string(key), Bytes());
      }
    }
    if (const base::Status wrote = config_.settings->SetSettings(ctx, values); !wrote.Ok()) {
      log_.Error("the server's public name could not be stored; it is taken at the next answer",
                 {{"error", wrote.Err()}});
      return;
    }
    if (same_domain) {
      log_.Info(
          "the server names another ACME directory; a certificate from it is asked for, and the "
          "one held is served until it comes",
          {{"acme", name->acme}});
    } else {
      dropped = held_ != nullptr;
      held_.reset();
      held_for_.clear();
      held_by_.clear();
      next_ = base::kZeroTime;
      backoff_ends_ = clear_at_ = clear_since_ = base::kZeroSteadyTime;
      failures_ = 0;
      problem_.clear();
      log_.Info("the server gave this bridge a public name; a certificate is asked for",
                {{"name", name->Wildcard()}, {"certificateDropped", dropped}});
    }
    want_ = *name;
  }
  if (dropped && config_.on_change) config_.on_change();
  poke();
}

bool Keeper::servable(base::WallTime at) const {
  return held_ && want_ && held_for_ == want_->Domain() && at < held_->not_after;
}

bool Keeper::wanted(base::WallTime at) const { return servable(at) && held_by_ == want_->acme; }

std::pair<std::string, std::string> Keeper::Name() const {
  base::MutexLock lock(mu_);
  if (!want_) return {};
  return {want_->label, want_->zone};
}

std::optional<HeldName> Keeper::Held() const {
  base::MutexLock lock(mu_);
  if (!wanted(now_())) return std::nullopt;
  return HeldName{want_->label, held_->not_after};
}

std::shared_ptr<const http::Certificate> Keeper::Certificate(std::string_view server_name) const {
  std::string name(server_name);
  if (!name.empty() && name.back() == '.') name.pop_back();
  name = lower(std::move(name));
  base::MutexLock lock(mu_);
  if (!servable(now_())) return nullptr;
  const std::string ending = "." + held_for_;
  if (name.size() <= ending.size() ||
      name.compare(name.size() - ending.size(), ending.size(), ending) != 0) {
    return nullptr;
  }
  if (name.substr(0, name.size() - ending.size()).find('.') != std::string::npos) return nullptr;
  return held_->tls;
}

CertificateFn Keeper::GetCertificate(CertificateFn fallback) const {
  return [this, fallback = std::move(fallback)](const http::TlsHello& hello) {
    if (std::shared_ptr<const http::Certificate> named = Certificate(hello.server_name)) {
      return named;
    }
    return fallback(hello);
  };
}

publicname::Status Keeper::Status() const {
  base::MutexLock lock(mu_);
  publicname::Status s;
  if (want_) s.name = want_->Wildcard();
  s.on = on_;
  s.asking = asking_;
  s.problem = problem_;
  if (wanted(now_())) {
    s.held = true;
    s.not_after = held_->not_after;
  }
  if (!base::IsZero(next_) && failures_ > 0) s.next_attempt = next_;
  return s;
}

}  // namespace quarnel::publicname
