// The node in the uplink's two roles (uplink/siblings.h): the siblings it reports and replays
// for, and the taker of each sync's list of siblings. Called from the uplink loop's task; the
// node guards itself and must outlive it.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "uplink/siblings.h"

namespace quarnel::peers {

class Node;

class UplinkRoles final : public uplink::Peers, public uplink::SiblingsHook {
 public:
  explicit UplinkRoles(Node& node) : node_(node) {}

  int Port() override;
  bool Replayable(std::string_view sibling_id) override;
  std::vector<uplink::PeerHeard> Report() override;
  uplink::SiblingList Parse(std::string_view raw, std::string_view bridge_id) override;
  base::Result<std::size_t> Take(std::string_view json) override;

 private:
  Node& node_;
};

}  // namespace quarnel::peers
