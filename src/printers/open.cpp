#include "printers/open.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "printers/serial.h"
#include "printers/spooler.h"
#include "printers/tcp.h"

namespace quarnel::printers {

base::Result<std::shared_ptr<Transport>> Open(const Config& c) {
  if (!c.Problem.empty()) {
    return base::Error(fmt::format("printer {} cannot be driven: {}", c.ID, c.Problem));
  }
  const bool known = c.Transport == "tcp" || c.Transport == "serial" || c.Transport == "queue";
  if (known && c.Address.empty()) {
    return base::Error(fmt::format("printer {} has no address", c.ID));
  }
  if (c.Transport == "queue") {
    // The Spooler's own defaults, and no trace.
    return std::shared_ptr<Transport>(
        std::make_shared<Spooler>(c.Address, std::make_shared<WindowsSpooler>()));
  }
  if (c.Transport == "serial") {
    auto serial = NewSerial(c.Address, c.Serial, {.no_status_query = c.NoStatusQuery});
    if (!serial.Ok()) {
      return base::Wrap(serial.Err(), fmt::format("printer {} cannot be driven", c.ID));
    }
    return std::shared_ptr<Transport>(*serial);
  }
  if (c.Transport == "tcp") {
    return std::shared_ptr<Transport>(
        std::make_shared<TCP>(c.Address, TCPOptions{.no_status_query = c.NoStatusQuery}));
  }
  return base::Error(fmt::format("printer {} uses transport {}, which this bridge cannot drive",
                                 c.ID, base::Quote(c.Transport)));
}

}  // namespace quarnel::printers
