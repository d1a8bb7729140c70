// The round's steps that other parts of the server link bring: the replay of offline intents,
// the pages' settings, the kept printer list, documents, found printers and the heartbeat.
// Each is called where the round's order puts it; a step below does nothing and fails nothing.
#include "uplink/uplink.h"

namespace quarnel::uplink {

// TODO: the replay of offline intents to the server's intents route.
base::Status Uplink::replay(const base::Context&) { return {}; }

// TODO: the judgement of the one intent the server last failed on when it was sent alone.
void Uplink::judgeSuspect(const base::Context&, bool) {}

// TODO: the printer list of the last sync, kept in the store and applied before the first round.
void Uplink::restorePrinters(const base::Context&) {}

// TODO: keeping each sync's printer list in the store for `restorePrinters`.
void Uplink::rememberPrinters(const base::Context&, const std::vector<printers::Config>&) {}

// TODO: the documents fetch into the offline store. Until then none stay due, so the wait
// between rounds is not cut short for them.
void Uplink::fetchDocuments(const base::Context&) { docs_due_ = false; }

// TODO: telling the server what the printer search found.
void Uplink::tellFound(const base::Context&) {}

// TODO: the heartbeat (version, platform, addresses, printers' health, listeners, siblings).
base::Status Uplink::beat(const base::Context&) { return {}; }

}  // namespace quarnel::uplink
