// The sibling node of one running core, bound to the rest of the bridge: made from the pairing
// over the store and the printer manager, its peer port opened, and given to the uplink as its
// view of the siblings (`UplinkPeers`). Also what the status document (`peersStatus`) and the
// pages' API (`lanPeers`, `ownPrinters`) show of it.
//
// `startPeers` runs on the task that builds the core, before the uplink is made. The other
// functions may be called from any task; they only read what the node and the manager return
// under their own locks. `UplinkPeers` is called from the uplink loop's task. The node must
// outlive its `UplinkPeers`; the store and the manager must outlive the node.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "base/logger.h"
#include "lan/state.h"
#include "pages/platform.h"
#include "peers/node.h"
#include "peers/store_role.h"
#include "printers/manager.h"
#include "uplink/identity.h"
#include "uplink/siblings.h"
#include "uplink/uplink.h"

namespace quarnel::pages {

// The port QUARNEL_PEER_PORT names (default 47613), TCP and UDP on 0.0.0.0; none with the
// reason "switched off with QUARNEL_PEER_PORT=off", the setting's error, or "port %d could not
// be opened: %v".
PeerPort listenPeers();

// The sibling node in the uplink's two roles: the siblings it reports and replays for, and the
// taker of each sync's list of siblings.
class UplinkPeers final : public uplink::Peers, public uplink::SiblingsHook {
 public:
  explicit UplinkPeers(peers::Node& node) : node_(node) {}

  int Port() override { return node_.Port(); }
  bool Replayable(std::string_view sibling_id) override { return node_.Replayable(sibling_id); }
  std::vector<uplink::PeerHeard> Report() override;

  uplink::SiblingList Parse(std::string_view raw, std::string_view bridge_id) override;
  base::Result<std::size_t> Take(std::string_view json) override;

 private:
  peers::Node& node_;
};

// A running core's sibling node with its roles for the uplink.
struct SiblingNode {
  std::unique_ptr<peers::Node> node;
  std::unique_ptr<UplinkPeers> uplink;
};

// What the node is made from.
struct PeersInputs {
  const uplink::Identity& identity;
  peers::Store& store;  // the store as the siblings' store
  store::Settings& settings;  // the store's, for what the node keeps
  printers::Manager& manager;
  // The uplink's BeatSoon: what the heartbeat says of the siblings changed.
  std::function<void()> changed;
  // The uplink's LocalAddresses.
  std::function<std::vector<std::string>()> addresses;
  base::Logger log;
  std::function<PeerPort()> listen;  // listenPeers, or a test's
  peers::Options options{};          // the node's clocks and broadcast addresses
};

// Makes and opens the node and binds the uplink's `peers` and `siblings` to it; none (logged
// at ERROR) when the node cannot be made from the pairing key. A node without a port is still
// made, and still runs.
std::optional<SiblingNode> startPeers(PeersInputs in, uplink::UplinkHooks& hooks);

// The ids of the manager's own printers (its Health table), in ascending byte order.
std::vector<std::string> ownPrinters(const printers::Manager& manager);

// The status document's "peers": none without a node.
std::optional<base::JsonPart> peersStatus(peers::Node* node, const printers::Manager& manager);

// The siblings as the pages' API shows them, and the ids of those this bridge stands in for.
struct LanPeers {
  std::vector<lan::PeerState> peers;
  std::vector<std::string> standing_in_for;
};
LanPeers lanPeers(peers::Node* node);
// The same from one report of the node.
LanPeers lanPeersOf(const std::vector<peers::Heard>& report);

}  // namespace quarnel::pages
