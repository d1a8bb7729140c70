// Putting the status document together from the supervisor's state, the running core and the
// store's offline reads, each read bounded by its own deadline.
#include "app/status.h"

#include <algorithm>

namespace quarnel::app {

// Starts from a document whose defaults already describe an unpaired bridge and fills in more as
// the inputs allow. The pairing is looked at first, so a core passed without one is not read at
// all.
Status status(const StatusInputs& in) {
  Status s;
  s.since = in.since;
  if (!in.pairing) return s;  // unpaired: product, version, phase and since alone
  // The phase follows the switch alone: an enabled bridge whose core is null still says "running",
  // only without link, printers or lan.
  s.phase = in.enabled ? kPhaseRunning : kPhaseDisabled;
  s.name = in.pairing->name;
  s.origin = in.pairing->origin;
  if (in.core != nullptr) {
    LinkState link = in.core->Link();
    s.link = link.link;
    s.detail = link.detail;
    // With a core, the time of the link's last state replaces the supervisor's own `since`.
    s.since = link.since;
    s.printers = in.core->Printers();
    s.lan = in.core->LAN();
    s.peers = in.core->Peers();
  }
  return s;
}

namespace {

// The reads in order into `o`; the first that fails sets `problem` and ends them.
void readOffline(const base::Context& limit, OfflineSource& source, const std::string& bridge_id,
                 const std::map<std::string, JsonPart>* printers,
                 const std::vector<std::string>& sibling_printers, const base::WallNowFn& now,
                 OfflineStatus& o) {
  // Returns nothing, so that `return fail(...)` both records the problem and leaves the function;
  // the values read before it stay in `o`.
  auto fail = [&o](const char* what, const base::Error& err) {
    o.problem = std::string(what) + err.Text();
  };
  constexpr char kIntents[] = "the offline actions cannot be counted: ";

  auto waiting = source.IntentsWaiting(limit, bridge_id);
  if (!waiting.Ok()) return fail(kIntents, waiting.Err());
  o.intents_waiting = *waiting;

  auto stranded = source.StrandedIntents(limit, bridge_id);
  if (!stranded.Ok()) return fail(kIntents, stranded.Err());
  if (stranded->count > 0) {
    o.stranded_intents = stranded->count;
    o.stranded_since = stranded->oldest;
  }

  auto tickets = source.LocalWaiting(limit);
  if (!tickets.Ok()) return fail("the pages' tickets cannot be counted: ", tickets.Err());
  // With tickets p1: 1, gone: 4 and sib: 2, a core that has p1 and a sibling that has sib, 7
  // tickets wait and the 4 for "gone" are stranded.
  for (const auto& [printer, count] : *tickets) {
    o.tickets_waiting += count;
    // Only a running core knows which printers exist; a ticket for none of them is stranded.
    bool served = printers == nullptr || printers->count(printer) > 0 ||
                  std::find(sibling_printers.begin(), sibling_printers.end(), printer) !=
                      sibling_printers.end();
    if (!served) o.stranded_tickets += count;
  }

  auto copies = source.CopiesWaiting(limit);
  if (!copies.Ok()) return fail("the siblings' intents cannot be counted: ", copies.Err());
  o.copies_waiting = *copies;

  auto documents_at = source.DocumentsAt(limit);
  if (!documents_at.Ok()) return fail("the documents cannot be read: ", documents_at.Err());
  if (!base::IsZero(*documents_at)) {
    o.documents_at = *documents_at;
    // The cast drops the fraction: documents taken 90.9 seconds ago are 90 seconds old.
    o.documents_age_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now() - *documents_at).count();
  }

  auto block = source.Block(limit);
  if (!block.Ok()) return fail("the block of order numbers cannot be read: ", block.Err());
  // A held block with no numbers left still reports its id, which tells it from no block at all.
  if (block->has_value()) {
    o.numbers_left = (*block)->Left();
    o.number_block = (*block)->block_id;
  }

  o.receipts = source.Receipts(limit, bridge_id);
}

}  // namespace

// The timeout is derived from `ctx`, so an earlier deadline of the caller still holds.
OfflineStatus offlineStatus(const base::Context& ctx, OfflineSource& source,
                            const std::string& bridge_id,
                            const std::map<std::string, JsonPart>* printers,
                            const std::vector<std::string>& sibling_printers,
                            const base::WallNowFn& now) {
  base::Context limit = ctx.WithTimeout(kOfflineReadLimit);
  OfflineStatus o;
  // The reads capture this function's locals by reference, so the source has to finish them before
  // `Together` returns.
  source.Together(
      limit, [&] { readOffline(limit, source, bridge_id, printers, sibling_printers, now, o); });
  return o;
}

// The pairing is tested first: a bridge that is both unpaired and switched off is told that it is
// unpaired.
std::string notSearching(bool paired, bool enabled) {
  if (!paired) {
    return "this bridge is not paired with a shop, and searches for printers only while it "
           "works for one";
  }
  if (enabled) return "this bridge is not running";
  return "this bridge is switched off, and searches for printers only while it is switched on";
}

}  // namespace quarnel::app
