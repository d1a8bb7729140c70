// One round of the uplink's loop: its steps in their order, its outcome as the link state, and
// the wait until the next round. `CurrentState` may be called from any task; the rest from the
// uplink loop's task only. Everything given must outlive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/own_stops.h"
#include "uplink/internal/documents.h"
#include "uplink/internal/heartbeat.h"
#include "uplink/internal/jobs.h"
#include "uplink/internal/replay.h"
#include "uplink/internal/sync.h"
#include "uplink/link_state.h"
#include "uplink/roles.h"
#include "uplink/uplink.h"

namespace quarnel::uplink {

// The parts a round runs.
struct RoundParts {
  Replay& replay;
  Sync& sync;
  Jobs& jobs;
  Documents& documents;
  Heartbeats& heartbeats;
};

class Round {
 public:
  // "starting" since `now()`. `now` dates the link state and the prune's cut-off; `steady`
  // keeps every due time and hold.
  Round(RoundParts parts, Spool& spool, const UplinkHooks& hooks, const base::Logger& log,
        const base::WallNowFn& now, const base::SteadyNowFn& steady)
      : parts_(parts),
        spool_(spool),
        hooks_(hooks),
        log_(log),
        now_(now),
        steady_(steady),
        state_(now_()) {}

  // The wait until the next round, and the part of it (`hold`, at most `wait`) that a nudge
  // does not cut short.
  struct Pause {
    base::Duration wait{0};
    base::Duration hold{0};
  };
  // One round: its work, then its outcome; gives the pause until the next. `stops` is the
  // watch of this bridge's own stops.
  Pause Run(const base::Context& ctx, base::OwnStops& stops);
  // A copy of the link state.
  State CurrentState() const { return state_.Get(); }

 private:
  base::Status work(const base::Context& ctx);
  // `stopped`: a stop of this bridge's own ended after the round began.
  base::Duration outcome(const base::Status& work, bool stopped);
  void prune(const base::Context& ctx, base::SteadyTime at);
  void set(const Link& link, std::string detail);

  const RoundParts parts_;
  Spool& spool_;
  const UplinkHooks& hooks_;
  const base::Logger& log_;
  const base::WallNowFn& now_;
  const base::SteadyNowFn& steady_;

  // The back-off's constants.
  const base::Duration retry_base_ = std::chrono::seconds(2);
  const base::Duration rejected_wait_ = std::chrono::seconds(300);

  LinkState state_;
  base::SteadyTime next_poll_ = base::kZeroSteadyTime;  // zero: the first round syncs and prunes
  base::SteadyTime next_prune_ = base::kZeroSteadyTime;
  std::int64_t failures_ = 0;  // failed rounds in a row (refused credentials not counted)
  // This round failed and counted among them: its wait of 2 seconds doubling to 60, without
  // the server's Retry-After; zero otherwise.
  base::Duration back_off_{0};
  bool was_watching_ = false;
  // This round handed a job back or failed to report.
  bool handed_back_ = false;
  bool jobs_left_ = false;  // this round's lease stopped at its limit while the server had more
};

}  // namespace quarnel::uplink
