// The print spool as the printer queues and the printer manager use it: the store's facet for
// printing (store/spool.h), through which a queue takes its printer's next entry and records
// how its sending ended, and the manager finds the printers that have work waiting and gives
// back the server jobs of a printer it drops.
#pragma once

#include "store/spool.h"

namespace quarnel::printers {

using Spool = store::PrintingFacet;

}  // namespace quarnel::printers
