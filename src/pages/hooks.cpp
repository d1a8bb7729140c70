// The callbacks the pages' side gives to the uplink and to the pages' API, and the watch's look.
#include "pages/pages.h"
#include "pages/peers_wiring.h"

namespace quarnel::pages {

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
  LanPeers siblings = lanPeers(in_.node);
  s.peers = std::move(siblings.peers);
  s.standing_in_for = std::move(siblings.standing_in_for);
  // Looked at last: a stop that began while the rest was read may have emptied it.
  s.stopping = stopping_.load();
  return s;
}

void Pages::copied(const std::vector<std::string>& keys) {
  const base::Status told = hub_->IntentRecorded(keys);
  if (!told.Ok()) {
    in_.log.Warn("could not tell the pages that a sibling's intents were copied",
                 {{"error", told.Err()}});
  }
}

// An own printer's queue is woken here; a sibling's ticket is woken only in a queue this
// bridge drives for it, and the node hands the rest on to the sibling's bridge.
void Pages::wake(const std::string& printer_id) const {
  if (in_.node == nullptr || in_.manager->Health().contains(printer_id)) {
    in_.manager->Wake(base::Context::Background(), printer_id);
    return;
  }
  in_.manager->WakeBorrowed(printer_id);
  in_.node->Nudge();
}

firewall::Ports Pages::siblingPort() const {
  if (in_.node == nullptr) return {};
  const int port = in_.node->Listening().port;
  return port != 0 ? firewall::Ports{port} : firewall::Ports{};
}

void Pages::Look(const std::function<std::map<std::string, printers::Health>()>& health) {
  if (!watch_) return;
  guard_.Run("telling the pages of a printer's state", [&] { watch_->Look(health()); });
}

}  // namespace quarnel::pages
