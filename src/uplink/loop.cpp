// The uplink's loop: its parts wired together, and the rounds with the wait between them.
#include <utility>

#include "base/own_stops.h"
#include "uplink/internal/calls.h"
#include "uplink/internal/documents.h"
#include "uplink/internal/heartbeat.h"
#include "uplink/internal/jobs.h"
#include "uplink/internal/replay.h"
#include "uplink/internal/round.h"
#include "uplink/internal/sync.h"
#include "uplink/uplink.h"

namespace quarnel::uplink {
namespace {

using base::Duration;

// A gap this long in the beats of the watch of this bridge's own stops is a stop, as the sibling
// node takes one: far longer than a busy PC keeps a task waiting, and half the shortest time
// limit of the loop's calls (10 seconds).
constexpr Duration kOwnStopAfter = std::chrono::seconds(5);

void sleepOnWake(const base::Context& ctx, base::Wake& nudge, Duration wait, Duration hold) {
  const base::SteadyTime until = base::SteadyClock::now() + wait;
  if (hold > Duration(0) && !ctx.SleepFor(hold)) return;
  nudge.WaitUntil(ctx, until);
}

}  // namespace

Uplink::Uplink(API api, Spool& spool, Printers& printers, base::Logger log, Identity identity,
               UplinkOptions options, UplinkHooks hooks)
    : log_(std::move(log)),
      identity_(std::move(identity)),
      options_(std::move(options)),
      hooks_(std::move(hooks)),
      now_(options_.pacing.now ? options_.pacing.now : base::WallNow()),
      steady_(options_.pacing.steady ? options_.pacing.steady : base::SteadyNow()),
      sleep_(options_.pacing.sleep ? options_.pacing.sleep : sleepOnWake),
      boot_(options_.pacing.boot ? options_.pacing.boot : base::BootNowFn(base::BootClock::now)),
      calls_(std::make_unique<Calls>(std::move(api), identity_.device_token, steady_)),
      documents_(std::make_unique<Documents>(*calls_, printers, hooks_, log_, steady_)),
      sync_(std::make_unique<Sync>(*calls_, printers, *documents_, identity_, options_, hooks_,
                                   log_)),
      jobs_(std::make_unique<Jobs>(*calls_, spool, printers, log_, steady_)),
      replay_(std::make_unique<Replay>(*calls_, identity_, hooks_, log_, steady_, nudge_)),
      heartbeats_(std::make_unique<Heartbeats>(*calls_, printers, options_, hooks_, log_)),
      round_(
          std::make_unique<Round>(RoundParts{*replay_, *sync_, *jobs_, *documents_, *heartbeats_},
                                  spool, hooks_, log_, now_, steady_)) {}

Uplink::~Uplink() = default;

State Uplink::CurrentState() const { return round_->CurrentState(); }

void Uplink::Nudge() { nudge_.Notify(); }

void Uplink::BeatSoon() {
  heartbeats_->Soon();
  Nudge();
}

std::unique_ptr<Challenges> Uplink::NewChallenges() const {
  return std::make_unique<Challenges>(calls_->Server(), identity_.device_token);
}

void Uplink::Run(const base::Context& ctx) {
  // What the last sync left in the store drives the siblings and printers before the server
  // has answered once, so that printing works with the server out of reach.
  sync_->RestoreSiblings(ctx);
  documents_->RestorePrinters(ctx);
  // The watch of this bridge's own stops beats as long as the loop runs.
  base::OwnStops stops(boot_, kOwnStopAfter);
  stops.StartWatching();
  while (!ctx.Done()) {
    const Round::Pause pause = round_->Run(ctx, stops);
    if (ctx.Done()) return;
    sleep_(ctx, nudge_, pause.wait, pause.hold);
  }
}

}  // namespace quarnel::uplink
