// The watch that republishes printer states to the pages: each `Look` at the printer manager's
// health table tells the pages ("printer.status" through the hub) of every printer whose state
// differs from the one last told. Right after it is made nothing was told, so the first look
// tells every printer; a printer that left the table is forgotten without an event, and told
// again when it comes back.
//
// `Look` may be called from any task; one lock serialises the looks and is held while they
// publish. `tell` must be safe to call under that lock.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "base/mutex.h"
#include "lan/state.h"
#include "printers/health.h"

namespace quarnel::pages {

// The health table as the pages see it: id, reach, paper and cover of each printer.
std::vector<lan::PrinterState> printerStates(const std::map<std::string, printers::Health>& health);

class StatusWatch {
 public:
  using Tell = std::function<base::Status(const lan::PrinterState& state)>;
  // A failed `tell` is logged (WARN) and not tried again until that printer's state changes.
  StatusWatch(Tell tell, base::Logger log) : tell_(std::move(tell)), log_(std::move(log)) {}

  void Look(const std::map<std::string, printers::Health>& health) EXCLUDES(mu_);

 private:
  const Tell tell_;
  const base::Logger log_;
  base::Mutex mu_;  // guards last_, and serialises the looks
  std::map<std::string, lan::PrinterState> last_ GUARDED_BY(mu_);  // id -> the state last told
};

}  // namespace quarnel::pages
