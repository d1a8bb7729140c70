// Readers of the parts of a sync answer that never fail it.
#pragma once

#include <boost/json/value.hpp>

#include "uplink/messages.h"

namespace quarnel::uplink {

// Never fails: what cannot be read is left empty and the first such thing is kept as the
// printer's `problem`, which for one without an id says what is wrong with its id. A "serial",
// "ble" or "usb" that is not an object ends the reading there.
Printer readPrinter(const boost::json::value& element);

}  // namespace quarnel::uplink
