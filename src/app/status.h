// The status document: what the running bridge is and does, in one JSON object, and the found
// answer (who the bridge runs as, what its printer search found last).
//
// The document is built from what its owners report: the supervisor (phase, pairing, `since`),
// a running core (`CoreReport`: the link, the printers, the pages' side, the siblings) and the
// store with the fiscal keeper (`OfflineSource`). Parts that other components define (the
// pages' side, the siblings, the receipts, a printer's health, the account, a found printer)
// come as `JsonPart`s that write themselves. Values are plain data, safe to copy.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/program.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "store/intents.h"
#include "store/numbers.h"

namespace quarnel::app {

using base::JsonPart;

// Phase texts.
inline constexpr char kPhaseUnpaired[] = "unpaired";
inline constexpr char kPhaseRunning[] = "running";
inline constexpr char kPhaseDisabled[] = "disabled";

// The offline part ("offline"), present while paired. Zero values are written as the keys'
// rules say: `documents_at` (with `documents_age_seconds`) only when not zero,
// `stranded_since` only with `stranded_intents` above 0, `number_block` and `problem` only when
// not empty, `receipts` only when every read before it worked.
struct OfflineStatus {
  std::int64_t intents_waiting = 0;
  base::WallTime documents_at = base::kZeroTime;
  std::int64_t documents_age_seconds = 0;
  std::int64_t numbers_left = 0;
  std::string number_block;
  std::int64_t stranded_intents = 0;
  base::WallTime stranded_since = base::kZeroTime;
  std::int64_t tickets_waiting = 0;
  std::int64_t stranded_tickets = 0;
  std::int64_t copies_waiting = 0;
  std::optional<JsonPart> receipts;
  std::string problem;
};

// The document. `name`, `origin`, `link`, `detail` and `printers` are left out when empty;
// `lan`, `peers` and `offline` when none.
struct Status {
  std::string product = kProduct;
  std::string version = kVersion;
  std::string phase = kPhaseUnpaired;
  std::string name;
  std::string origin;
  std::string link;
  std::string detail;
  base::WallTime since = base::kZeroTime;
  std::map<std::string, JsonPart> printers;  // printer id -> its health
  std::optional<JsonPart> lan;
  std::optional<JsonPart> peers;
  std::optional<OfflineStatus> offline;
};

// The found answer. The searcher's last result sits at the top level: `at` and `swept_at` are
// left out when zero, `problems` when empty; `printers` is always written ([] when empty);
// `not_searching` is left out when empty.
struct Found {
  JsonPart as;
  std::string not_searching;
  base::WallTime at = base::kZeroTime;
  base::WallTime swept_at = base::kZeroTime;
  std::vector<JsonPart> printers;
  std::vector<std::string> problems;
};

// The uplink's state as the document shows it.
struct LinkState {
  std::string link;
  std::string detail;
  base::WallTime since = base::kZeroTime;
};

// What a running core reports; each operation reads under its owner's lock.
class CoreReport {
 public:
  virtual ~CoreReport() = default;
  virtual LinkState Link() const = 0;
  // Printer id -> health, of the printer manager; empty with no printers.
  virtual std::map<std::string, JsonPart> Printers() const = 0;
  virtual JsonPart LAN() const = 0;
  // None without a sibling node.
  virtual std::optional<JsonPart> Peers() const = 0;
};

// The pairing as the document needs it.
struct Pairing {
  std::string bridge_id;
  std::string name;
  std::string origin;
};

// What the supervisor holds when it builds the document (under its lock).
struct StatusInputs {
  base::WallTime since = base::kZeroTime;
  std::optional<Pairing> pairing;  // none: not paired
  bool enabled = true;
  const CoreReport* core = nullptr;  // null: no core runs
};

// The document without `offline`.
Status status(const StatusInputs& in);

// A held block of order numbers, and the own unsent offline actions under earlier pairings
// (their count and the oldest's time), as the store reads them.
using store::NumberBlock;
using store::Stranded;

// The reads of the offline part, in the store (and, for `Receipts`, the fiscal keeper). Each
// takes the caller's cancellation signal.
class OfflineSource {
 public:
  virtual ~OfflineSource() = default;
  virtual base::Result<std::int64_t> IntentsWaiting(const base::Context& ctx,
                                                    const std::string& bridge_id) = 0;
  virtual base::Result<Stranded> StrandedIntents(const base::Context& ctx,
                                                 const std::string& bridge_id) = 0;
  // Waiting tickets per printer id.
  virtual base::Result<std::map<std::string, std::int64_t>> LocalWaiting(
      const base::Context& ctx) = 0;
  virtual base::Result<std::int64_t> CopiesWaiting(const base::Context& ctx) = 0;
  // The zero time when documents were never taken.
  virtual base::Result<base::WallTime> DocumentsAt(const base::Context& ctx) = 0;
  // None when no block is held.
  virtual base::Result<std::optional<NumberBlock>> Block(const base::Context& ctx) = 0;
  // The receipts' part; it cannot fail (its own trouble is in it). None when there is no
  // fiscal part to show.
  virtual std::optional<JsonPart> Receipts(const base::Context& ctx,
                                           const std::string& bridge_id) = 0;
  // Runs `reads` (the reads above, in order) once. A source may run them as one operation
  // of its own, so that they read one state; by default they simply run.
  virtual void Together(const base::Context& /*ctx*/, const std::function<void()>& reads) {
    reads();
  }
};

// How long all the reads of the offline part may take together.
inline constexpr base::Duration kOfflineReadLimit = std::chrono::seconds(2);

// The offline part: the reads in order under one 2-second deadline (within `ctx`); the first
// that fails sets `problem` and ends the part. `printers` is the document's map while a core
// runs (null otherwise); `sibling_printers` the siblings' printer ids.
OfflineStatus offlineStatus(const base::Context& ctx, OfflineSource& source,
                            const std::string& bridge_id,
                            const std::map<std::string, JsonPart>* printers,
                            const std::vector<std::string>& sibling_printers,
                            const base::WallNowFn& now = base::WallNow());

// The `not_searching` text when no core runs.
std::string notSearching(bool paired, bool enabled);

// The document and the found answer, written into `w` (the control channel escapes "<", ">"
// and "&" in strings).
void WriteStatus(base::JsonWriter& w, const Status& s);
void WriteFound(base::JsonWriter& w, const Found& f);

}  // namespace quarnel::app
