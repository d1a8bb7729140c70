// The keeper's task: what to do next, an attempt and its result, the back-off, and the removal
// of the challenge record.
#include <fmt/format.h>

#include "base/time_text.h"
#include "publicname/internal/acme.h"
#include "publicname/internal/certificate.h"
#include "publicname/internal/keys.h"
#include "publicname/internal/times.h"
#include "publicname/keeper.h"

namespace quarnel::publicname {

namespace {

using namespace internal::keys;

constexpr base::Duration kLongestSleep = std::chrono::hours(1);
constexpr base::Duration kStoreLimit = std::chrono::seconds(5);
constexpr base::Duration kClearLimit = std::chrono::seconds(15);
constexpr base::Duration kClearEvery = std::chrono::minutes(10);
constexpr base::Duration kClearGiveUp = std::chrono::hours(6);

std::string seconds(base::WallTime t) { return base::FormatRfc3339Utc(t, base::Fraction::kNone); }

}  // namespace

std::pair<Keeper::Plan, base::Duration> Keeper::plan() const {
  base::MutexLock lock(mu_);
  const base::SteadyTime steady = steady_();
  base::Duration wait = kLongestSleep;
  if (!base::IsZero(clear_at_)) {
    if (steady >= clear_at_) return {Plan::kClear, base::Duration(0)};
    wait = std::min<base::Duration>(clear_at_ - steady, kLongestSleep);
  }
  if (!on_ || !want_) return {Plan::kSleep, wait};
  // The renewal time is the certificate's, so it is read on the wall clock; the back-off is this
  // PC's own wait.
  const base::WallTime now = now_();
  base::Duration until_due(0);
  if (wanted(now)) until_due = internal::renewAt(held_->not_before, held_->not_after) - now;
  if (!base::IsZero(backoff_ends_)) until_due = std::max(until_due, backoff_ends_ - steady);
  if (until_due > base::Duration(0)) return {Plan::kSleep, std::min(until_due, wait)};
  return {Plan::kAttempt, base::Duration(0)};
}

void Keeper::Run(const base::Context& ctx) {
  while (!ctx.Done()) {
    const auto [what, wait] = plan();
    switch (what) {
      case Plan::kAttempt:
        attempt(ctx);
        break;
      case Plan::kClear:
        clearChallenge(ctx);
        break;
      case Plan::kSleep:
        (void)wake_.WaitFor(ctx, wait);
        break;
    }
  }
}

void Keeper::attempt(const base::Context& ctx) {
  publicname::Name asked;
  std::shared_ptr<EVP_PKEY> account;
  {
    base::MutexLock lock(mu_);
    if (!on_ || !want_) return;
    asked = *want_;
    account = account_;
    asking_ = true;
  }
  base::Result<publicname::Held> got = base::Error("no certificate was asked for");
  if (!account) {
    base::Result<std::shared_ptr<EVP_PKEY>> made = makeAccount(ctx);
    if (made.Ok()) {
      account = std::move(made).Value();
    } else {
      got = made.Err();
    }
  }
  if (account) {
    log_.Info(
        fmt::format("asking {} for this bridge's public certificate", internal::hostOf(asked.acme)),
        {{"name", asked.Wildcard()}});
    got = obtain(ctx, asked, account.get());
  }
  const bool tell = (got.Ok() || !ctx.Done()) && record(asked, got);
  if (tell && config_.on_change) config_.on_change();
  base::MutexLock lock(mu_);
  asking_ = false;
}

bool Keeper::record(const publicname::Name& asked, const base::Result<publicname::Held>& got) {
  // What was got is stored even when the task is stopping.
  const base::Context keep = base::Context::Background().WithTimeout(kStoreLimit);
  publicname::Held held;
  {
    base::MutexLock lock(mu_);
    if (!want_ || want_->Domain() != asked.Domain() || want_->acme != asked.acme) return false;
    if (!got.Ok()) {
      failed(keep, got.Err());
      return false;
    }
    held = *got;
    base::Status stored = base::OkStatus();
    if (base::Result<internal::Kept> kept = internal::certificateSettings(*held); !kept.Ok()) {
      stored = kept.Err();
    } else {
      stored = config_.settings->SetSettings(keep, {{std::string(kKey), kept->key},
                                                    {std::string(kChain), kept->chain},
                                                    {std::string(kIssuer), bytes(asked.acme)},
                                                    {std::string(kNext), {}},
                                                    {std::string(kFailures), {}},
                                                    {std::string(kImposed), {}}});
    }
    if (!stored.Ok()) {
      failed(keep, base::Wrap(stored.Err(), "the certificate could not be stored"));
      return false;
    }
    const std::int64_t failures_before = failures_;
    held_ = held;
    held_for_ = asked.Domain();
    held_by_ = asked.acme;
    next_ = base::kZeroTime;
    backoff_ends_ = base::kZeroSteadyTime;
    failures_ = 0;
    problem_.clear();
    const base::WallTime now = now_();
    if (internal::renewAt(held->not_before, held->not_after) > now) {
      clock_said_ = false;
    } else {
      // A certificate just issued is already due by this PC's clock: renewing at once would
      // ask again and again.
      failures_ = failures_before;
      if (!clock_said_) {
        clock_said_ = true;
        log_.Error(
            "the PC's clock is ahead: the public certificate just got is already due for renewal "
            "by it; set the clock right",
            {{"clock", seconds(now)}, {"certificateBegan", seconds(held->not_before)}});
      }
      backoff(keep, base::Error("the PC's clock is ahead of the certificate's life: the next "
                                "certificate waits"));
    }
  }
  log_.Info(
      "this bridge has its public certificate; its names resolve a few minutes after the next "
      "heartbeat",
      {{"name", asked.Wildcard()}, {"until", seconds(held->not_after)}});
  return true;
}

void Keeper::failed(const base::Context& ctx, const base::Error& err) {
  backoff(ctx, err);
  log_.Warn("no public certificate this time; the bridge asks again later and works all the same",
            {{"error", err}, {"failures", failures_}, {"next", seconds(next_)}});
}

void Keeper::backoff(const base::Context& ctx, const base::Error& err) {
  ++failures_;
  const base::WallTime now = now_();
  base::Duration delay = internal::backoffDelay(failures_);
  const base::Duration retry = std::min(internal::retryAfter(err, now), internal::kMaxRetry);
  const bool imposed = delay < retry;
  if (imposed) delay = retry;
  next_ = now + delay;
  backoff_ends_ = steady_() + delay;
  problem_ = err.Text();
  const base::Status wrote = config_.settings->SetSettings(
      ctx, {{std::string(kNext), bytes(base::FormatRfc3339Utc(next_, base::Fraction::kNanos))},
            {std::string(kFailures), bytes(std::to_string(failures_))},
            {std::string(kImposed), imposed ? bytes("1") : Bytes()}});
  if (!wrote.Ok()) {
    log_.Error("the time of the next attempt for the public certificate could not be stored",
               {{"error", wrote.Err()}});
  }
}

void Keeper::clearChallenge(const base::Context&) {
  // The removal runs to its end also when the task is stopping.
  const base::Status cleared =
      config_.challenges->Clear(base::Context::Background().WithTimeout(kClearLimit));
  base::MutexLock lock(mu_);
  const base::SteadyTime steady = steady_();
  if (base::IsZero(clear_since_)) clear_since_ = steady;
  if (cleared.Ok()) {
    clear_at_ = clear_since_ = base::kZeroSteadyTime;
    return;
  }
  const Refused* refused = base::As<Refused>(cleared.Err());
  const int status = refused != nullptr ? refused->status : 0;
  if (status == 401 || status == 403 || status == 404) {
    clear_at_ = clear_since_ = base::kZeroSteadyTime;
    log_.Info("the server will not remove the ACME challenge for this bridge; it removes it itself",
              {{"error", cleared.Err()}});
  } else if (steady - clear_since_ < kClearGiveUp) {
    const base::WallTime now = now_();
    const base::Duration wait = std::max(kClearEvery, internal::retryAfter(cleared.Err(), now));
    clear_at_ = steady + wait;
    log_.Warn("the ACME challenge could not be removed; it is tried again later",
              {{"error", cleared.Err()}, {"next", seconds(now + wait)}});
  } else {
    clear_at_ = clear_since_ = base::kZeroSteadyTime;
    log_.Warn(
        "the ACME challenge could not be removed for hours; the bridge stops asking, and the next "
        "attempt's record replaces it",
        {{"error", cleared.Err()}});
  }
}

}  // namespace quarnel::publicname
