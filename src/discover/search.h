// The printer search: what printers this PC can reach. One search runs its kinds side by side
// under one time limit of 20 s: the print spooler's queues that look like real printers
// ("print queues"), the serial ports of the serial folder ("serial ports") and, when asked for
// a sweep, the hosts of the PC's own private network that answer on port 9100 ("printers on the
// network"). A kind's failure or lateness is one problem text in the `Result`; the search as a
// whole never fails.
//
// `Search` and `Whoami` keep no state and may be called from any thread. A kind that outlives
// the time limit runs on by itself until it returns (it owns what it touches); its answer is
// thrown away.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "discover/found.h"
#include "winspool/winspool.h"

namespace quarnel::discover {

// What one kind found, and its error; printers may come with an error.
struct Answer {
  std::vector<Found> found;
  base::Status err;
};

// Where the serial port listing looks. Empty fields take the system's places: the folder
// QUARNEL_SERIAL_DIR names, else /etc/quarnel/serial, and the sysfs root /sys.
struct SerialPlaces {
  std::string folder;
  std::string sysfs;
};

// The sources of the kinds; the defaults are the system's.
struct Sources {
  std::function<base::Result<std::vector<winspool::Printer>>()> queues = winspool::Printers;
  SerialPlaces serial{};
  // The network kind, given the addresses of the network printers the bridge drives.
  std::function<Answer(const base::Context&, const std::vector<std::string>& driven)> network;
  base::Duration limit = std::chrono::seconds(20);  // the whole search
};

// Runs the kinds and tidies what they found. The network kind runs only with `sweep` set and
// QUARNEL_NETWORK_SEARCH not exactly "off"; it leaves `driven` (host:port or host) out, and
// when it ran, `swept_at` is `at`.
Result Search(const base::Context& ctx, bool sweep, const std::vector<std::string>& driven,
              const Sources& sources = {});

// The account this process runs as: its user name (the user id as a number when it has no
// name), elevated when it runs as root, a service when systemd started it; no session.
Self Whoami();

// The network kind: port 9100 of the PC's own private network, `driven` left out. Fails only
// when the interface list cannot be read.
Answer networkPrinters(const base::Context& ctx, const std::vector<std::string>& driven);

}  // namespace quarnel::discover
