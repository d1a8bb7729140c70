// The printer watch's look: the manager's health table turned into printer states, and each state
// that changed since it was last told published to the pages.
#include "pages/printer_watch.h"

namespace quarnel::pages {

namespace {

bool same(const lan::PrinterState& a, const lan::PrinterState& b) {
  return a.id == b.id && a.reach == b.reach && a.paper == b.paper && a.cover == b.cover;
}

}  // namespace

std::vector<lan::PrinterState> printerStates(
    const std::map<std::string, printers::Health>& health) {
  std::vector<lan::PrinterState> out;
  out.reserve(health.size());
  for (const auto& [id, h] : health) {
    out.push_back({.id = id, .reach = h.reach, .paper = h.status.paper, .cover = h.status.cover});
  }
  return out;
}

void StatusWatch::Look(const std::map<std::string, printers::Health>& health) {
  base::MutexLock lock(mu_);
  for (lan::PrinterState& state : printerStates(health)) {
    lan::PrinterState& told = last_[state.id];
    if (same(told, state)) continue;
    // Kept before it is told: a failed publication waits for the next change.
    told = state;
    const base::Status said = tell_(state);
    if (!said.Ok()) {
      log_.Warn("could not tell the pages a printer's new state",
                {{"printer", state.id}, {"error", said.Err()}});
    }
  }
  std::erase_if(last_, [&](const auto& entry) { return !health.contains(entry.first); });
}

}  // namespace quarnel::pages
