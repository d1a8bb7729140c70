// The uplink's sync (the server's printers, poll interval, public name, siblings, fiscal terms
// and the pages' settings) and the question of what changed while a page watches. Used from the
// uplink loop's task only; everything given must outlive it.
#pragma once

#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "uplink/identity.h"
#include "uplink/internal/calls.h"
#include "uplink/internal/documents.h"
#include "uplink/messages.h"
#include "uplink/roles.h"
#include "uplink/uplink.h"

namespace quarnel::uplink {

class Sync {
 public:
  Sync(Calls& calls, Printers& printers, Documents& documents, const Identity& identity,
       const UplinkOptions& options, const UplinkHooks& hooks, const base::Logger& log)
      : calls_(calls),
        printers_(printers),
        documents_(documents),
        identity_(identity),
        hooks_(hooks),
        log_(log),
        poll_every_(options.poll_every) {}

  // One sync exchange and what its answer brings.
  base::Status Run(const base::Context& ctx);
  // The poll interval: the options' until a sync names its own.
  base::Duration PollEvery() const { return poll_every_; }

  // Hands the siblings list kept in the store to the sibling node.
  void RestoreSiblings(const base::Context& ctx);

  // Asks what changed when a page watches and the last question is old enough (`now` is the
  // round's start on the steady clock); changes make the documents due.
  void AskChanges(const base::Context& ctx, base::SteadyTime now);
  // When the next question is due: zero before the first.
  base::SteadyTime NextChanges() const { return next_changes_; }
  bool Watching() const { return hooks_.watching && hooks_.watching(); }

 private:
  base::Result<SyncResult> exchange(const base::Context& ctx,
                                    const std::optional<FiscalReport>& report);
  void takePublicName(const std::optional<PublicName>& name);
  void takeSiblings(const base::Context& ctx, const RawJSON& raw, const std::string& bridge_id);

  Calls& calls_;
  Printers& printers_;
  Documents& documents_;
  const Identity& identity_;
  const UplinkHooks& hooks_;
  const base::Logger& log_;

  base::Duration poll_every_;
  std::string cursor_;  // the changes cursor; empty after every start
  base::SteadyTime next_changes_ = base::kZeroSteadyTime;
  bool changes_failing_ = false;
  std::string siblings_kept_;     // the JSON of the siblings last handed on
  std::string siblings_said_;     // the siblings' problems last logged
  std::string public_name_said_;  // the public name's problem last logged
};

}  // namespace quarnel::uplink
