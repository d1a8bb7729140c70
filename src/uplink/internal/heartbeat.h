// The uplink's heartbeat (how this bridge is, and the server's answer to it) and the report of
// the printers a search found. `Soon` may be called from any task; the rest from the uplink
// loop's task only. The calls, printers, options, hooks, logger and clock must outlive it.
#pragma once

#include <atomic>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "uplink/internal/calls.h"
#include "uplink/messages.h"
#include "uplink/roles.h"
#include "uplink/uplink.h"

namespace quarnel::uplink {

class Heartbeats {
 public:
  Heartbeats(Calls& calls, Printers& printers, const UplinkOptions& options,
             const UplinkHooks& hooks, const base::Logger& log)
      : calls_(calls), printers_(printers), options_(options), hooks_(hooks), log_(log) {}

  // The next round's `BeatIfDue` sends one whatever the time.
  void Soon() { asked_.store(true); }
  // Sends a heartbeat when one was asked for or one is due at `now` (the round's start on the
  // steady clock); the next is due a heartbeat interval after `now` once one went. A failed one
  // asked for stays asked for.
  base::Status BeatIfDue(const base::Context& ctx, base::SteadyTime now);
  // When the next is due: zero before the first.
  base::SteadyTime Next() const { return next_; }

  // Tells the server the printer search's latest result, once per result.
  void TellFound(const base::Context& ctx);

 private:
  Heartbeat body();
  base::Status beat(const base::Context& ctx);

  Calls& calls_;
  Printers& printers_;
  const UplinkOptions& options_;
  const UplinkHooks& hooks_;
  const base::Logger& log_;

  std::atomic<bool> asked_{false};
  base::SteadyTime next_ = base::kZeroSteadyTime;  // zero: the first round beats
  // Found printers: the date of the last search result offered, which names it; a 404 was
  // logged.
  base::WallTime found_settled_ = base::kZeroTime;
  bool found_unknown_ = false;
};

}  // namespace quarnel::uplink
