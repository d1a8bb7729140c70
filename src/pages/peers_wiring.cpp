// Opening the peer port for the sibling node, the printers this bridge drives as its own, and the
// siblings as the pages' API shows them.
#include "pages/peers_wiring.h"

#include <fmt/format.h>

#include "base/time_text.h"

namespace quarnel::pages {

peers::PeerPort listenPeers() {
  base::Result<http::PortSetting> setting = peers::PortSetting();
  if (!setting.Ok()) return {.reason = setting.Err().Text()};
  if (!setting->on) return {.reason = "switched off with QUARNEL_PEER_PORT=off"};
  base::Result<peers::PeerSockets> opened = peers::Listen(setting->port);
  if (!opened.Ok()) {
    return {.reason = fmt::format("port {} could not be opened: {}", setting->port,
                                  opened.Err().Text())};
  }
  return {.tcp = std::move(opened->tcp), .udp = std::move(opened->udp)};
}

std::vector<std::string> ownPrinters(const printers::Manager& manager) {
  std::vector<std::string> ids;
  for (const auto& [id, health] : manager.Health()) ids.push_back(id);
  return ids;  // a std::map's keys come in ascending byte order already
}

LanPeers lanPeersOf(const std::vector<peers::Heard>& report) {
  LanPeers out;
  for (const peers::Heard& h : report) {
    lan::PeerState p{.id = h.id, .name = h.name, .heard = h.heard, .last_heard_at = {}};
    if (!base::IsZero(h.last_heard)) {
      p.last_heard_at = base::FormatRfc3339Utc(h.last_heard, base::Fraction::kNone);
    }
    out.peers.push_back(std::move(p));
    if (h.standing_in) out.standing_in_for.push_back(h.id);
  }
  return out;
}

LanPeers lanPeers(peers::Node* node) {
  if (node == nullptr) return {};
  return lanPeersOf(node->Report());
}

}  // namespace quarnel::pages
