// The node in the uplink's two roles (uplink/siblings.h): the siblings it reports and replays
// for, and the taker of each sync's list of siblings; over the roster, the relay and the opened
// peer port, which must outlive it. Called from the uplink loop's task.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "peers/internal/opened_port.h"
#include "peers/internal/relay.h"
#include "peers/internal/roster.h"
#include "peers/sibling.h"
#include "uplink/siblings.h"

namespace quarnel::peers {

class UplinkRoles final : public uplink::Peers, public uplink::SiblingsHook {
 public:
  UplinkRoles(Roster& roster, Relay& relay, OpenedPort& opened)
      : roster_(roster), relay_(relay), opened_(opened) {}

  // The list as Node::SetSiblings takes it: the roster's, and the relay's end of the tickets
  // left with a sibling no longer on it.
  void setSiblings(const std::vector<Sibling>& siblings);

  int Port() override;
  bool Replayable(std::string_view sibling_id) override;
  std::vector<uplink::PeerHeard> Report() override;
  uplink::SiblingList Parse(std::string_view raw, std::string_view bridge_id) override;
  base::Result<std::size_t> Take(std::string_view json) override;

 private:
  Roster& roster_;
  Relay& relay_;
  OpenedPort& opened_;
};

}  // namespace quarnel::peers
