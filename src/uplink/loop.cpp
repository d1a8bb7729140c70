// The uplink's loop: rounds, their order, their outcome and the wait between them.
#include <algorithm>
#include <utility>

#include "uplink/uplink.h"

namespace quarnel::uplink {
namespace {

using base::Duration;
using base::TimePoint;

constexpr Duration kMaxRetryWait = std::chrono::seconds(60);
// After a round that handed a job back or failed to report, the least time from its start to
// that of the next.
constexpr Duration kNudgeGap = std::chrono::seconds(1);
constexpr Duration kPruneEvery = std::chrono::hours(1);
constexpr Duration kPruneAfter = std::chrono::hours(24 * 7);

constexpr char kThrottled[] = "bridge_throttled";
constexpr char kThrottledDetail[] =
    "the API is refusing this bridge for a while after too many failed sign-ins";
constexpr char kRejectedDetail[] =
    "the API refused this bridge. It was revoked in the console, or paired again elsewhere.";

bool unauthorized(const base::Status& status) {
  return !status.Ok() && Session::unauthorized(status.Err());
}

// `base` doubled once for each failure after the first, at most kMaxRetryWait.
Duration backOff(Duration base, std::int64_t failures) {
  Duration wait = base;
  for (std::int64_t i = 1; i < failures && wait < kMaxRetryWait; ++i) wait *= 2;
  return std::min(wait, kMaxRetryWait);
}

void sleepOnWake(const base::Context& ctx, base::Wake& nudge, Duration wait, Duration hold) {
  const TimePoint until = base::Clock::now() + wait;
  if (hold > Duration(0) && !ctx.SleepFor(hold)) return;
  nudge.WaitUntil(ctx, until);
}

}  // namespace

Uplink::Uplink(API api, Spool& spool, Printers& printers, base::Logger log, Identity identity,
               UplinkOptions options, UplinkHooks hooks)
    : api_(std::move(api)),
      spool_(spool),
      printers_(printers),
      log_(std::move(log)),
      identity_(std::move(identity)),
      options_(std::move(options)),
      hooks_(std::move(hooks)),
      now_(options_.pacing.now ? options_.pacing.now : base::SystemNow()),
      sleep_(options_.pacing.sleep ? options_.pacing.sleep : sleepOnWake),
      state_(now_()),
      session_(api_, identity_.device_token, now_),
      poll_every_(options_.poll_every),
      lan_(options_.lan) {}

State Uplink::CurrentState() const { return state_.Get(); }

void Uplink::Nudge() { nudge_.Notify(); }

void Uplink::BeatSoon() {
  beat_now_.store(true);
  Nudge();
}

std::unique_ptr<Challenges> Uplink::NewChallenges() const {
  return std::make_unique<Challenges>(api_, identity_.device_token);
}

base::Error Uplink::sessionRefused(const base::Error& unauthorized) {
  Refused refused;
  refused.status = 503;
  refused.code = "session_refused";
  refused.message = base::As<Refused>(unauthorized)->message;
  return refused.AsError();
}

void Uplink::Run(const base::Context& ctx) {
  // What the last sync left in the store drives the siblings and printers before the server
  // has answered once, so that printing works with the server out of reach.
  restoreSiblings(ctx);
  restorePrinters(ctx);
  while (!ctx.Done()) {
    const TimePoint started = now_();
    Duration wait = round(ctx);
    if (ctx.Done()) return;
    // A nudge ends the wait at once, but not within a second of the start of a round that
    // handed a job back or failed to report: a job handed back, leased again and handed back
    // again would otherwise spin the loop and pass by the back-off.
    Duration hold(0);
    if (hold_nudges_) {
      hold = std::max(started + kNudgeGap - now_(), Duration(0));
      wait = std::max(wait, hold);
    }
    sleep_(ctx, nudge_, wait, hold);
  }
}

Duration Uplink::round(const base::Context& ctx) {
  const base::Status done = work(ctx);
  if (ctx.Done()) return Duration(0);
  return outcome(done);
}

base::Status Uplink::work(const base::Context& ctx) {
  const TimePoint now = now_();
  const bool poll_due = now >= next_poll_;
  if (hooks_.watching) {
    const bool now_watching = hooks_.watching();
    if (now_watching != was_watching_) {
      was_watching_ = now_watching;
      if (now_watching) docs_due_ = true;
    }
  }

  base::Status kept;
  auto keep = [&kept](const base::Status& status) {
    if (kept.Ok() && !status.Ok()) kept = status;
  };
  hold_nudges_ = false;
  jobs_left_ = false;

  const base::Status replayed = replay(ctx);
  if (unauthorized(replayed)) {
    keep(replayed);
  } else if (!replayed.Ok() && !ctx.Done()) {
    log_.Warn("the offline actions did not all reach the API this round; they are sent again",
              {{"error", replayed.Err()}});
  }
  if (poll_due && !unauthorized(kept)) keep(sync(ctx));
  if (!unauthorized(kept)) {
    base::Status reported = report(ctx);
    keep(reported);
    if (reported.Ok()) {
      const base::Result<bool> leased = lease(ctx);
      keep(leased.AsStatus());
      // A job that had ended here already is reported again in this same round.
      if (leased.Ok() && *leased) {
        reported = report(ctx);
        keep(reported);
      }
    }
    if (!reported.Ok()) hold_nudges_ = true;
  }
  if (unauthorized(kept) || ctx.Done()) return kept;

  judgeSuspect(ctx, kept.Ok());
  // A failed sync, report or lease leaves the poll due, so the next round tries it again.
  if (poll_due && kept.Ok()) next_poll_ = now + poll_every_;
  if (kept.Ok()) {
    fetchDocuments(ctx);
    tellFound(ctx);
    askChanges(ctx, now);
  }

  const bool asked = beat_now_.exchange(false);
  if (asked || now >= next_beat_) {
    const base::Status beaten = beat(ctx);
    if (beaten.Ok()) {
      next_beat_ = now + options_.heartbeat_every;
    } else {
      keep(beaten);
      if (asked) beat_now_.store(true);
    }
  }

  if (now >= next_prune_) prune(ctx, now);
  return kept;
}

void Uplink::prune(const base::Context& ctx, TimePoint now) {
  const TimePoint cut = now - kPruneAfter;
  if (auto pruned = spool_.Prune(ctx, cut); !pruned.Ok()) {
    log_.Warn("could not prune the spool", {{"error", pruned.Err()}});
  } else if (*pruned > 0) {
    log_.Info("pruned old jobs from the spool", {{"count", *pruned}});
  }
  if (hooks_.offline != nullptr) {
    if (auto pruned = hooks_.offline->PruneOffline(ctx, cut); !pruned.Ok()) {
      log_.Warn("could not prune the offline actions", {{"error", pruned.Err()}});
    } else if (*pruned > 0) {
      log_.Info("pruned offline actions the API answered long ago", {{"count", *pruned}});
    }
  }
  next_prune_ = now + kPruneEvery;
}

Duration Uplink::outcome(const base::Status& work) {
  if (!work.Ok()) {
    // Documents are fetched again after recovery.
    docs_due_ = true;
    const Refused* refused = base::As<Refused>(work.Err());
    if (refused != nullptr && refused->status == 401) {
      if (refused->code == kThrottled) {
        set(kOffline, kThrottledDetail);
        log_.Warn("the API is throttling this bridge", {{"error", work.Err()}});
      } else {
        set(kRejected, kRejectedDetail);
        log_.Error("the API refused this bridge's credential", {{"error", work.Err()}});
      }
      return std::max(rejected_wait_, refused->retry_after);
    }
    ++failures_;
    set(kOffline, work.Text());
    log_.Warn("could not finish a round with the API",
              {{"error", work.Err()}, {"failures", failures_}});
    const Duration wait = uplink::backOff(retry_base_, failures_);
    return refused != nullptr ? std::max(wait, refused->retry_after) : wait;
  }

  failures_ = 0;
  set(kConnected, "");
  // The lease stopped at its limit of pages while the server had more.
  if (jobs_left_) return Duration(0);
  TimePoint until = std::min(next_poll_, next_beat_);
  if (watching()) until = std::min(until, next_changes_);
  if (hooks_.offline != nullptr && docs_due_) until = std::min(until, next_docs_);
  return until - now_();
}

void Uplink::set(const Link& link, std::string detail) {
  state_.Set(link, std::move(detail), now_());
}

}  // namespace quarnel::uplink
