// The round's steps that other parts of the server link bring: the replay of offline intents,
// the pages' settings, the kept printer list, documents, found printers and the heartbeat.
// Each is called where the round's order puts it; until a step is built it does nothing and
// fails nothing, and its part replaces it here.
#include "uplink/uplink.h"

namespace quarnel::uplink {

base::Status Uplink::replay(const base::Context&) { return {}; }

void Uplink::judgeSuspect(const base::Context&, bool) {}

void Uplink::restorePrinters(const base::Context&) {}

void Uplink::rememberPrinters(const base::Context&, const std::vector<printers::Config>&) {}

// Until documents are fetched, none stay due, so the wait between rounds is not cut short for
// them.
void Uplink::fetchDocuments(const base::Context&) { docs_due_ = false; }

void Uplink::tellFound(const base::Context&) {}

base::Status Uplink::beat(const base::Context&) { return {}; }

}  // namespace quarnel::uplink
