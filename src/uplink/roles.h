// What the uplink uses of the rest of the bridge, as small roles of its own.
//
// The print spool and the printers are given to `Uplink` when it is made; the others are
// optional parts that the bridge program binds when they exist (the offline store, the fiscal
// keeper, the keeper of the pages' settings, the sibling node and its list reader of
// `uplink/siblings.h`, the printer search). Every role is called from the uplink loop's task only,
// one call at a time; an implementation that other tasks also use guards itself.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "printers/config.h"
#include "printers/health.h"
#include "store/documents.h"
#include "store/fiscal.h"
#include "store/intents.h"
#include "store/spool.h"
#include "uplink/messages.h"
#include "uplink/siblings.h"

namespace quarnel::uplink {

// The server's print jobs in the spool.
class Spool {
 public:
  virtual ~Spool() = default;
  // Offers a job under its key. A refusal that no retry can change carries
  // `store::UnusableJob`; any other error is the store's.
  virtual base::Result<store::Outcome> Accept(const base::Context& ctx, const store::Job& job) = 0;
  // The server's jobs that ended ("printed", "failed", "uncertain") and are not reported,
  // oldest finish first.
  virtual base::Result<std::vector<store::Entry>> Unreported(const base::Context& ctx) = 0;
  virtual base::Status Reported(const base::Context& ctx, std::string_view key) = 0;
  // Deletes reported jobs that ended before `before`; gives how many.
  virtual base::Result<std::int64_t> Prune(const base::Context& ctx, base::WallTime before) = 0;
};

// The printers this bridge drives (the bridge program's watched printer manager).
class Printers {
 public:
  virtual ~Printers() = default;
  // The whole list of this bridge's printers; an empty list leaves none driven.
  virtual void Apply(const base::Context& ctx, const std::vector<printers::Config>& configs) = 0;
  // Printer id to health, this bridge's own printers.
  virtual std::map<std::string, printers::Health> Health() = 0;
  // Work for that printer id waits in the spool.
  virtual void Wake(const base::Context& ctx, const std::string& printer_id) = 0;
};

// The offline store: the offline actions the uplink replays and prunes, and the server's
// documents and block of order numbers, which it keeps across restarts besides the spool.
class OfflineStore {
 public:
  virtual ~OfflineStore() = default;

  // Deletes answered intents and handed-out numbers older than `before`, and receipts of
  // closed blocks after 90 days; gives how many intents went.
  virtual base::Result<std::int64_t> PruneOffline(const base::Context& ctx,
                                                  base::WallTime before) = 0;

  // The replay. Own intents of `bridge_id`, or the copies of `origins`, to send next: about
  // `n`, in sending order, a group (an intent and the receipts right behind it) never split;
  // and whether more wait behind them (a batch may be short for intents held back).
  virtual base::Result<store::PendingBatch> PendingIntents(const base::Context& ctx,
                                                           std::string_view bridge_id,
                                                           std::int64_t n) = 0;
  // The siblings whose copies wait, sorted.
  virtual base::Result<std::vector<std::string>> CopyOrigins(const base::Context& ctx) = 0;
  virtual base::Result<store::PendingBatch> PendingCopies(const base::Context& ctx,
                                                          const std::vector<std::string>& origins,
                                                          std::int64_t n) = 0;
  // One intent of any origin; none when the key is not held.
  virtual base::Result<std::optional<store::Intent>> Intent(const base::Context& ctx,
                                                            std::string_view key) = 0;
  // "waiting" or "sending" -> "sending".
  virtual base::Status BeginSending(const base::Context& ctx,
                                    const std::vector<std::string>& keys) = 0;
  // "sending" -> "waiting".
  virtual base::Status RequeueIntents(const base::Context& ctx,
                                      const std::vector<std::string>& keys) = 0;
  // Each becomes "done" with its outcome; a server clock that is not empty is kept.
  virtual base::Status SettleIntents(const base::Context& ctx,
                                     const std::vector<store::IntentOutcome>& outcomes,
                                     std::string_view server_clock) = 0;
  // Back to "waiting", not to be sent again before a retry time that grows with each deferral.
  virtual base::Status DeferIntents(const base::Context& ctx,
                                    const std::vector<std::string>& keys) = 0;

  // The documents. The cursor of the last fetch (empty when none); the held block's next
  // order number (0 when none); keeping a fetch, which gives the kinds that changed.
  virtual base::Result<std::string> DocumentsCursor(const base::Context& ctx) = 0;
  virtual base::Result<std::int64_t> NextNumber(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<std::string>> TakeDocuments(
      const base::Context& ctx, const store::Documents& documents) = 0;
};

// How far the server heard of a block of receipt numbers, or how far this bridge reports it.
using store::FiscalReport;

// The fiscal keeper.
class Fiscal {
 public:
  virtual ~Fiscal() = default;
  // The block to report with the next sync; none when there is nothing to report.
  virtual std::optional<FiscalReport> Report(const base::Context& ctx) = 0;
  // After a sync exchange: the report that went out (none when none did), the one the server
  // says it heard, the member "fiscalOffline" as received (empty when absent) and the answer's
  // date (the zero time when it had none). `ctx` does not end with the loop.
  virtual void Synced(const base::Context& ctx, const std::optional<FiscalReport>& sent,
                      const std::optional<FiscalReport>& heard, const RawJSON& fiscal_offline,
                      base::WallTime date) = 0;
};

// Who keeps the server's settings for the shop's pages (the pages' side).
class LANSettings {
 public:
  virtual ~LANSettings() = default;
  // After each sync whose answer could be read: its member "lan" as received (empty when
  // absent). Reading it, storing it and handing it on are the keeper's.
  virtual void Synced(const base::Context& ctx, const RawJSON& lan) = 0;
};

// What a printer search found, as the server is told.
struct Found {
  base::WallTime at = base::kZeroTime;  // zero before the first search
  // Each found printer as the search writes it for the server (a JSON object).
  std::vector<std::string> printers;
};

// The printer search.
class Finder {
 public:
  virtual ~Finder() = default;
  // Asks for a search with a network sweep soon; never waits.
  virtual void Ask() = 0;
  virtual Found Latest() = 0;
};

}  // namespace quarnel::uplink
