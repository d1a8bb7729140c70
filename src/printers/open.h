// Turning one printer's configuration into its transport. `Open` does no input or output: it
// never reaches the printer (whether the printer answers shows only when the transport is
// used), so it may be called under a lock. It keeps no state and may run on several threads at
// once.
#pragma once

#include <memory>

#include "printers/config.h"
#include "printers/transport.h"

namespace quarnel::printers {

// The transport for the printer, or the refusal that says why it cannot be driven: a problem
// text, no address, bad serial settings, or a transport this bridge has none for.
base::Result<std::shared_ptr<Transport>> Open(const Config& config);

}  // namespace quarnel::printers
