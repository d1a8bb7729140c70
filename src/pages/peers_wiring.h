// The sibling node as the pages' side sees it: the peer port it opens for the node
// (`listenPeers`), the printers this bridge drives as its own (`ownPrinters`), and what the
// pages' API shows of the siblings (`lanPeers`).
//
// Every function may be called from any task; they only read what the node and the manager
// return under their own locks.
#pragma once

#include <string>
#include <vector>

#include "lan/state.h"
#include "pages/platform.h"
#include "peers/node.h"
#include "printers/manager.h"

namespace quarnel::pages {

// The port QUARNEL_PEER_PORT names (default 47613), TCP and UDP on 0.0.0.0; none with the
// reason "switched off with QUARNEL_PEER_PORT=off", the setting's error, or "port %d could not
// be opened: %v".
peers::PeerPort listenPeers();

// The ids of the manager's own printers (its Health table), in ascending byte order.
std::vector<std::string> ownPrinters(const printers::Manager& manager);

// The siblings as the pages' API shows them, and the ids of those this bridge stands in for.
struct LanPeers {
  std::vector<lan::PeerState> peers;
  std::vector<std::string> standing_in_for;
};
LanPeers lanPeers(peers::Node* node);
// The same from one report of the node.
LanPeers lanPeersOf(const std::vector<peers::Heard>& report);

}  // namespace quarnel::pages
