// The callbacks the pages' side gives to the uplink and to the pages' API, and the watch's look.
#include "app/pages.h"

namespace quarnel::app {

void Pages::onLAN(const uplink::LAN& lan) {
  api_->SetAccess(lan.secret, lan.origins);
  std::string origin = firstOrigin(lan.origins);
  base::MutexLock lock(mu_);
  origin_ = std::move(origin);
}

bool Pages::watching() { return hub_->Clients() > 0; }

void Pages::onChanged(const std::vector<std::string>& kinds) {
  const base::Status told = hub_->SyncChanged(kinds, "cloud", "");
  if (!told.Ok()) {
    in_.log.Warn("could not tell the pages what changed on the server", {{"error", told.Err()}});
  }
}

uplink::ListenerPorts Pages::lanPorts() const {
  return {.plain = plain_.Port(), .encrypted = secure_.Port()};
}

base::Bytes Pages::root() const {
  base::MutexLock lock(mu_);
  return root_;
}

lan::State Pages::state() const {
  lan::State s;
  if (uplink::Uplink* link = link_.load()) s.link = link->CurrentState().link;
  s.printers = printerStates(in_.manager->Health());
  return s;
}

std::vector<std::string> Pages::ownPrinters() const {
  std::vector<std::string> ids;
  for (const auto& [id, health] : in_.manager->Health()) ids.push_back(id);
  return ids;  // the table's order is ascending already
}

// Without a sibling node every printer id is this bridge's own to wake.
void Pages::wake(const std::string& printer_id) const {
  in_.manager->Wake(base::Context::Background(), printer_id);
}

void Pages::Look(const std::function<std::map<std::string, printers::Health>()>& health) {
  if (!watch_) return;
  guard_.Run("telling the pages of a printer's state", [&] { watch_->Look(health()); });
}

}  // namespace quarnel::app
