// One round of the uplink's loop: its steps in their order, its outcome and the wait after it.
#include "uplink/internal/round.h"

#include <algorithm>
#include <utility>

#include "uplink/session.h"

namespace quarnel::uplink {
namespace {

using base::Duration;
using base::SteadyTime;

constexpr Duration kMaxRetryWait = std::chrono::seconds(60);
// After a round that handed a job back or failed to report, the least time from its start to
// that of the next.
constexpr Duration kHandedBackGap = std::chrono::seconds(1);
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

}  // namespace

Round::Pause Round::Run(const base::Context& ctx, base::OwnStops& stops) {
  const SteadyTime started = steady_();
  // A stop that ended before the round began is seen now, so that it is not taken for one
  // that its calls ran across.
  stops.Look();
  const std::uint64_t stops_before = stops.Seen();
  const base::Status done = work(ctx);
  if (ctx.Done()) return {};
  stops.Look();
  const Duration wait = outcome(done, stops.Seen() != stops_before);
  // A nudge (a print that ended, a page) starts the next round early only when the back-off
  // allows it: never within the back-off of a failed round, where a nudge for each print would
  // send a round per print past it (what ended is reported in the round it allows), and not
  // within a second of the start of a round that handed a job back or failed to report, where
  // a job handed back, leased again and handed back again would spin the loop. The rest of a
  // longer Retry-After does end on a nudge, since otherwise what printed meanwhile would go
  // unreported, and no job be leased, for up to a week.
  Duration hold = back_off_;
  if (handed_back_) hold = std::max(hold, started + kHandedBackGap - steady_());
  return {std::max(wait, hold), hold};
}

base::Status Round::work(const base::Context& ctx) {
  const SteadyTime now = steady_();
  const bool poll_due = now >= next_poll_;
  if (hooks_.watching) {
    const bool now_watching = hooks_.watching();
    if (now_watching != was_watching_) {
      was_watching_ = now_watching;
      if (now_watching) parts_.documents.MarkDue();
    }
  }

  base::Status kept;
  auto keep = [&kept](const base::Status& status) {
    if (kept.Ok() && !status.Ok()) kept = status;
  };
  handed_back_ = false;
  jobs_left_ = false;

  const base::Status replayed = parts_.replay.Run(ctx);
  if (unauthorized(replayed)) {
    keep(replayed);
  } else if (!replayed.Ok() && !ctx.Done()) {
    log_.Warn("the offline actions did not all reach the API this round; they are sent again",
              {{"error", replayed.Err()}});
  }
  if (poll_due && !unauthorized(kept)) keep(parts_.sync.Run(ctx));
  if (!unauthorized(kept)) {
    // A job handed back is offered again at once; so is one whose report failed.
    auto report = [&] {
      const base::Result<bool> reported = parts_.jobs.Report(ctx);
      keep(reported.AsStatus());
      if (!reported.Ok() || *reported) handed_back_ = true;
      return reported.Ok();
    };
    if (report()) {
      const base::Result<Jobs::Leased> leased = parts_.jobs.Lease(ctx);
      keep(leased.AsStatus());
      if (leased.Ok()) jobs_left_ = leased->more;
      // A job that had ended here already is reported again in this same round.
      if (leased.Ok() && leased->suppressed) report();
    }
  }
  if (unauthorized(kept) || ctx.Done()) return kept;

  parts_.replay.JudgeSuspect(ctx, kept.Ok());
  // A failed sync, report or lease leaves the poll due, so the next round tries it again.
  if (poll_due && kept.Ok()) next_poll_ = now + parts_.sync.PollEvery();
  if (kept.Ok()) {
    parts_.documents.Fetch(ctx, parts_.sync.PollEvery());
    parts_.heartbeats.TellFound(ctx);
    parts_.sync.AskChanges(ctx, now);
  }

  keep(parts_.heartbeats.BeatIfDue(ctx, now));

  if (now >= next_prune_) prune(ctx, now);
  return kept;
}

void Round::prune(const base::Context& ctx, SteadyTime at) {
  // The cut-off is compared with the store's dates, so it is a wall time.
  const base::WallTime cut = now_() - kPruneAfter;
  // A prune that the bridge's end cut off is no fault: the next one takes what it left.
  if (auto pruned = spool_.Prune(ctx, cut); !pruned.Ok()) {
    if (!ctx.EndedBy(pruned.Err())) {
      log_.Warn("could not prune the spool", {{"error", pruned.Err()}});
    }
  } else if (*pruned > 0) {
    log_.Info("pruned old jobs from the spool", {{"count", *pruned}});
  }
  if (hooks_.offline != nullptr) {
    if (auto pruned = hooks_.offline->PruneOffline(ctx, cut); !pruned.Ok()) {
      if (!ctx.EndedBy(pruned.Err())) {
        log_.Warn("could not prune the offline actions", {{"error", pruned.Err()}});
      }
    } else if (*pruned > 0) {
      log_.Info("pruned offline actions the API answered long ago", {{"count", *pruned}});
    }
  }
  next_prune_ = at + kPruneEvery;
}

Duration Round::outcome(const base::Status& work, bool stopped) {
  back_off_ = Duration(0);
  if (!work.Ok()) {
    // Documents are fetched again after recovery.
    parts_.documents.MarkDue();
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
    // A call that this bridge's own stop ran across, whose time ran out meanwhile or whose
    // connection broke, says nothing of the server; one the server answered does. So a round
    // that failed without an answer across a stop is neither counted nor said: it runs again
    // at once, with every call begun after the stop.
    if (stopped && refused == nullptr) return Duration(0);
    ++failures_;
    set(kOffline, work.Text());
    log_.Warn("could not finish a round with the API",
              {{"error", work.Err()}, {"failures", failures_}});
    back_off_ = uplink::backOff(retry_base_, failures_);
    return refused != nullptr ? std::max(back_off_, refused->retry_after) : back_off_;
  }

  failures_ = 0;
  set(kConnected, "");
  // The lease stopped at its limit of pages while the server had more.
  if (jobs_left_) return Duration(0);
  SteadyTime until = std::min(next_poll_, parts_.heartbeats.Next());
  if (parts_.sync.Watching()) until = std::min(until, parts_.sync.NextChanges());
  if (const auto docs = parts_.documents.NextFetch()) until = std::min(until, *docs);
  return until - steady_();
}

void Round::set(const Link& link, std::string detail) {
  state_.Set(link, std::move(detail), now_());
}

}  // namespace quarnel::uplink
