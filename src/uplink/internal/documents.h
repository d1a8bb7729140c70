// The uplink's documents: the server's documents and block of order numbers fetched into the
// offline store for the pages while the internet is away, and the printer list of the last
// sync kept in the settings so that a restart without the server drives the same printers. Used
// from the uplink loop's task only; the calls, printers, hooks, logger and clock must outlive it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/logger.h"
#include "printers/config.h"
#include "uplink/internal/calls.h"
#include "uplink/roles.h"
#include "uplink/uplink.h"

namespace quarnel::uplink {

class Documents {
 public:
  // `steady` times the fetches.
  Documents(Calls& calls, Printers& printers, const UplinkHooks& hooks, const base::Logger& log,
            const base::SteadyNowFn& steady)
      : calls_(calls), printers_(printers), hooks_(hooks), log_(log), steady_(steady) {}

  // Fetches the documents when they are due and the last try is a poll interval old.
  void Fetch(const base::Context& ctx, base::Duration poll_every);
  // The documents are fetched again: after a failed round, when a page starts watching and
  // when the server reports changes.
  void MarkDue() { due_ = true; }
  // When a fetch is next due; none while nothing is due or nothing keeps them.
  std::optional<base::SteadyTime> NextFetch() const;

  // Drives the printers of the last sync's list kept in the store.
  void RestorePrinters(const base::Context& ctx);
  // Keeps a sync's printer list when it differs from the one kept.
  void RememberPrinters(const base::Context& ctx, const std::vector<printers::Config>& configs);

 private:
  Calls& calls_;
  Printers& printers_;
  const UplinkHooks& hooks_;
  const base::Logger& log_;
  const base::SteadyNowFn& steady_;

  bool due_ = true;  // from the start
  base::SteadyTime next_ = base::kZeroSteadyTime;
  bool unknown_ = false;       // a 404 of the documents route was logged
  bool failing_ = false;       // a failed fetch was logged
  std::string printers_kept_;  // "printers.list" as last read or written
};

}  // namespace quarnel::uplink
