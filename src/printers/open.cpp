// Turning one printer's configuration into its TCP, serial or print-queue transport, or the reason
// it cannot be driven.
#include "printers/open.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "printers/serial.h"
#include "printers/spooler.h"
#include "printers/tcp.h"

namespace quarnel::printers {

base::Result<std::shared_ptr<Transport>> Open(const Config& c) {
  // The problem text outranks the later checks: a config with transport "ble", no address and the
  // problem "no profile" is refused with "no profile", not for its transport.
  if (!c.problem.empty()) {
    return base::Error(fmt::format("printer {} cannot be driven: {}", c.id, c.problem));
  }
  // The match is exact, so "TCP" counts as unknown. An unknown transport skips the address check
  // and falls through to the last return, whose message names the transport even when the address
  // is empty too.
  const bool known = c.transport == "tcp" || c.transport == "serial" || c.transport == "queue";
  if (known && c.address.empty()) {
    return base::Error(fmt::format("printer {} has no address", c.id));
  }
  if (c.transport == "queue") {
    // The Spooler's own defaults, and no trace.
    return std::shared_ptr<Transport>(
        std::make_shared<Spooler>(c.address, std::make_shared<WindowsSpooler>()));
  }
  if (c.transport == "serial") {
    auto serial = NewSerial(c.address, c.serial, {.no_status_query = c.no_status_query});
    if (!serial.Ok()) {
      // The wrapped error keeps the reason from NewSerial and puts the printer's id in front of
      // it.
      return base::Wrap(serial.Err(), fmt::format("printer {} cannot be driven", c.id));
    }
    return std::shared_ptr<Transport>(*serial);
  }
  if (c.transport == "tcp") {
    return std::shared_ptr<Transport>(
        std::make_shared<TCP>(c.address, TCPOptions{.no_status_query = c.no_status_query}));
  }
  return base::Error(fmt::format("printer {} uses transport {}, which this bridge cannot drive",
                                 c.id, base::Quote(c.transport)));
}

}  // namespace quarnel::printers
