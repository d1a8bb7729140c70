// The uplink's replay of offline intents to the server's intents route: batches of bounded
// weight, settling each intent with the server's answer, narrowing a refused batch down to the
// one intent the server cannot take, and backing off while it takes none. Used from the uplink
// loop's task only; everything given must outlive it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/wake.h"
#include "store/intents.h"
#include "uplink/identity.h"
#include "uplink/internal/calls.h"
#include "uplink/messages.h"
#include "uplink/roles.h"
#include "uplink/uplink.h"

namespace quarnel::uplink {

class Replay {
 public:
  // `nudge` starts the next round early while the queue moves; `steady` times the back-off.
  Replay(Calls& calls, const Identity& identity, const UplinkHooks& hooks, const base::Logger& log,
         const base::SteadyNowFn& steady, base::Wake& nudge)
      : calls_(calls),
        identity_(identity),
        hooks_(hooks),
        log_(log),
        steady_(steady),
        nudge_(nudge) {}

  // This round's replay: this bridge's own intents, then the copies of silent siblings.
  base::Status Run(const base::Context& ctx);
  // At the end of a round (`round_ok`: nothing failed): charges the intent the server failed
  // on alone this round, and refuses it here after three rounds.
  void JudgeSuspect(const base::Context& ctx, bool round_ok);

 private:
  // `keep` is the round's context detached from its end, for the store's calls: what was begun
  // is put back or settled.
  //
  // Where a batch loop takes its intents: (keep, about how many) -> intents in sending order,
  // and whether more wait behind them.
  using IntentSource =
      std::function<base::Result<store::PendingBatch>(const base::Context& keep, std::int64_t n)>;
  // What settling one answer did; `status` is the first thing that went wrong.
  struct Settled {
    std::size_t recorded = 0;  // outcomes kept
    std::size_t deferred = 0;  // intents the server asked to have again
    base::Status status;
  };
  // At most ten batches from `source`; gives whether it stopped with intents still waiting.
  base::Result<bool> replayFrom(const base::Context& ctx, const IntentSource& source);
  base::Result<IntentsAnswer> sendIntents(const base::Context& ctx, const base::Context& keep,
                                          const std::vector<store::Intent>& batch);
  // A refused batch, group by group and then intent by intent; `progressed` is set when
  // anything was settled, deferred or refused here.
  base::Status sendInParts(const base::Context& ctx, const base::Context& keep,
                           const std::vector<store::Intent>& batch, bool& progressed);
  base::Status sendPart(const base::Context& ctx, const base::Context& keep,
                        const std::vector<store::Intent>& part, bool& progressed);
  Settled settle(const base::Context& keep, const std::vector<store::Intent>& batch,
                 const IntentsAnswer& answer);
  base::Status refuseLocally(const base::Context& keep, const store::Intent& intent,
                             const Refused& refused);
  void requeue(const base::Context& keep, const std::vector<std::string>& keys);
  // The batch waits longer before it is offered again; `refused` (the server would not take
  // it, rather than its parts getting no answer) is told once at ERROR.
  void backOff(bool refused);

  Calls& calls_;
  const Identity& identity_;
  const UplinkHooks& hooks_;
  const base::Logger& log_;
  const base::SteadyNowFn& steady_;
  base::Wake& nudge_;

  base::SteadyTime replay_after_ = base::kZeroSteadyTime;  // no replay before
  base::Duration replay_wait_{0};                          // the back-off; 0 when none
  bool unreadable_said_ = false;                           // the back-off's line was logged
  bool intents_unknown_ = false;                           // a 404 of the intents route was logged
  bool intents_taken_ = false;          // the server answered an intents request this round
  std::string suspect_;                 // the intent the server last failed on alone, this round
  std::map<std::string, int> strikes_;  // rounds each suspect was charged with
};

}  // namespace quarnel::uplink
